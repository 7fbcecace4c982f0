// The build's revision text, as "corvane-router -version" and the debug report show it. Kept in
// one generated source, so a new commit recompiles that file only.
#pragma once

namespace helmix::reqrouter {

const char* BuildRevision();

}  // namespace helmix::reqrouter

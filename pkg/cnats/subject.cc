/*
 * Builds the text of bus subjects and reply inboxes, and splits received subjects back into parts.
 * The operation catalogue is expanded once into a static table. Every generated operation and both
 * debug helpers end in getSubjectLine, which lays out version, service word, optional name, scope
 * and task. New checks the service word and name before fixing the version at "v1". Reply inboxes
 * take their unique tail from the bus client's own inbox generator.
 */
#include "pkg/cnats/subject.h"

#include <nats/nats.h>

namespace helmix::cnats {

namespace {

constexpr SubjectOp kCatalogue[] = {
#define HELMIX_CNATS_SUBJECT_ROW(op, scope, task) {#op, scope, task},
    HELMIX_CNATS_SUBJECTS(HELMIX_CNATS_SUBJECT_ROW)
#undef HELMIX_CNATS_SUBJECT_ROW
};

Error NameError(std::string_view what) {
  return Error(std::string(what) + " name cannot be empty, subject text will be invalid");
}

}  // namespace

std::span<const SubjectOp> SubjectCatalogue() { return kCatalogue; }

std::string Subject::getSubjectLine(std::string_view scope, std::string_view task) const {
  std::string out;
  out.reserve(Version.size() + Service.size() + Name.size() + scope.size() + task.size() + 4);
  out += Version;
  out += '.';
  // "quorvex" and "apigw" get no name part, and "any" gets neither service nor name. For example,
  // service "any" with scope "ping" and task "ping" gives "v1.ping.ping".
  if (Service == "quorvex" || Service == "apigw") {
    out += Service;
    out += '.';
  } else if (Service != "any") {
    out += Service;
    out += '.';
    out += Name;
    out += '.';
  }
  out += scope;
  out += '.';
  out += task;
  // Removes dots left by an empty task or scope, so an empty task gives "v1.ping" rather than
  // "v1.ping.".
  while (!out.empty() && out.back() == '.') {
    out.pop_back();
  }
  return out;
}

Result<SubjectGenerator> New(std::string_view service, std::string_view name) {
  if (service.empty()) {
    return NameError("Service");
  }
  if (name.empty()) {
    if (service == "agent") {
      return NameError("Agent");
    }
    if (service == "router") {
      return NameError("Router");
    }
  }
  Subject s;
  s.Version = "v1";
  s.Service = std::string(service);
  s.Name = std::string(name);
  return s;
}

SubjectGenerator NewAny() { return New("any", "").value(); }

ReplyAddress ReplyTo(std::string_view service, std::string_view name) {
  return ReplyAddress(std::string(service), std::string(name));
}

std::string UniqueID() {
  // The client's inboxes are "_INBOX." followed by one of its unique ids.
  natsInbox* inbox = nullptr;
  if (natsInbox_Create(&inbox) != NATS_OK || inbox == nullptr) {
    return {};  // only on memory exhaustion
  }
  std::string_view text(inbox);
  // The id is whatever follows the last dot of the client's inbox.
  std::string id(text.substr(text.rfind('.') + 1));
  natsInbox_Destroy(inbox);
  return id;
}

std::string ReplyAddress::Generate() const {
  std::string out(kInboxPrefix);
  out += '.';
  if (!name_.empty() && (service_ == "agent" || service_ == "router")) {
    out += service_;
    out += '.';
    out += name_;
    out += '.';
  }
  out += UniqueID();
  return out;
}

Result<std::vector<std::string>> splitSubject(std::string_view subject) {
  if (subject.empty()) {
    return Error("Empty subject text");
  }
  std::vector<std::string> parts;
  size_t start = 0;
  // Only three dots are cut, so a task holding dots stays whole. "v1.router.r1.router.deploy"
  // gives "v1", "router", "r1" and "router.deploy".
  while (parts.size() < 3) {
    size_t dot = subject.find('.', start);
    if (dot == std::string_view::npos) {
      break;
    }
    parts.emplace_back(subject.substr(start, dot - start));
    start = dot + 1;
  }
  parts.emplace_back(subject.substr(start));
  if (parts.size() < 4) {
    return Error("invalid subject format, too few subject parts");
  }
  return parts;
}

Result<std::string> Agent(std::string_view subject) {
  auto parts = splitSubject(subject);
  if (!parts.ok()) {
    return parts.error();
  }
  return std::move(parts.value()[2]);
}

}  // namespace helmix::cnats

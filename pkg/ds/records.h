// The shared records of the routing configuration document, one header a concern: agents and
// tags (agent.h), router records and their health (router_record.h), domains (domain.h), the
// routes of a rule (routes.h) and the document itself (routing.h). Including this header gives
// them all. See pkg/ds/record.h for the operations every record has (FromJSON, ToJSON,
// AppendJSON, ToBytes).
#pragma once

#include "pkg/ds/agent.h"
#include "pkg/ds/certificate.h"
#include "pkg/ds/domain.h"
#include "pkg/ds/enums.h"
#include "pkg/ds/record.h"
#include "pkg/ds/router_record.h"
#include "pkg/ds/routes.h"
#include "pkg/ds/routing.h"

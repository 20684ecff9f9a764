#pragma once

// How the local API answers a failure of its route table: one pure function from the failure to
// the status and the {"code", "detail"} body. The message rules come first ("not found" 404, else
// 400; "permitted", "allow" or "revoked" 403; "quota" or "storage limit" 507; "already exists"
// 409, each overriding the ones before), then the filesystem code of the failure
// (record::filesystemErrorCode: a cancellation, a passed deadline and an unreachable metadata
// cluster are "unavailable", a plain failure "invalid") decides the status when the code table
// names it; "invalid", "migration", "unregistered", "isdir" and "notdir" leave the message's
// status. This differs from http::StatusForCode on purpose: the console reads these statuses.
//
// So the texts of this library must not hold "not found", "permitted", "allow", "revoked",
// "quota", "storage limit" or "already exists" unless that status is meant.
//
// Thread safety: pure.

#include <string>

#include "base/error.h"
#include "http/message.h"

namespace qtb::api {

struct MappedFailure {
  int status = 400;
  std::string code;    // The filesystem code on the wire.
  std::string detail;  // The failure's message.
};

MappedFailure MapFailure(const Error& error);

// The answer of a mapped failure: {"code", "detail"} with its status (the local API adds its
// headers in front).
http::Response FailureAnswer(const Error& error);

}  // namespace qtb::api

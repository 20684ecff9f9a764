// The dispatcher of opened filesystem requests: each operation to the coordinator method that
// carries it out, its result as the raw JSON the reply carries.

#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "mesh/authority/coordinator.h"
#include "mesh/authority/operations.h"

namespace qtb::authority {

namespace {

using record::FilesystemCommit;
using record::FilesystemError;
using record::FilesystemRequest;

// Execute falls back to this when no operation name matches; MakeReply then turns it into the code
// and detail of a signed reply.
Error Unsupported() { return FilesystemError(Code::kInvalid, "unsupported filesystem request"); }

}  // namespace

Task<Result<json::Raw>> FilesystemCoordinator::Execute(Context ctx, FilesystemRequest request) {
  // op refers into request, so it must not be read once a branch has moved the request away. That
  // holds because each branch returns before another comparison is made.
  const std::string& op = request.operation;
  if (op == kOpSpec) co_return co_await SpecOperation(ctx, request);
  if (op == kOpSync) co_return co_await SyncOperation(ctx, request);
  if (op == kOpReceipt) {
    // The result has two layers: a failed lookup is passed on as an error, while a lookup that
    // finds nothing is still a success and answers with found left unset.
    auto found = co_await Receipt(ctx, request);
    if (!found) co_return Fail(found.error());
    ReceiptResult result;
    if (*found) {
      result.commit = std::move(**found);
      result.found = true;
    }
    co_return RawOf(result);
  }
  if (op == kOpInitialize) {
    auto args = json::Read<InitializeArguments>(request.arguments.text);
    if (!args) co_return Fail("invalid filesystem initialization");
    auto commit = co_await Initialize(ctx, request, std::move(args->spec), args->importing);
    if (!commit) co_return Fail(commit.error());
    co_return RawOf(*commit);
  }
  if (op == kOpCommit) {
    // The decoded transaction serves only as a check of its shape. Commit receives the request
    // itself, so text that does not decode is refused before Commit runs.
    auto args = json::Read<record::FilesystemTransaction>(request.arguments.text);
    if (!args) co_return Fail("invalid filesystem transaction");
    auto commit = co_await Commit(ctx, std::move(request));
    if (!commit) co_return Fail(commit.error());
    co_return RawOf(*commit);
  }
  if (op == kOpAttest) {
    auto attested = co_await Attest(ctx, std::move(request));
    if (!attested) co_return Fail(attested.error());
    co_return RawOf(*attested);
  }
  if (op == kOpMigrationAudit) {
    auto audit = co_await AuditMigration(ctx, std::move(request));
    if (!audit) co_return Fail(audit.error());
    co_return RawOf(*audit);
  }
  if (op == kOpMigrationVerify) {
    auto verified = co_await VerifyMigration(ctx, std::move(request));
    if (!verified) co_return Fail(verified.error());
    co_return RawOf(*verified);
  }
  if (op == kOpMigrationFinish) {
    auto commit = co_await FinishMigration(ctx, std::move(request));
    if (!commit) co_return Fail(commit.error());
    co_return RawOf(*commit);
  }
  // "stage" belongs to the stage route only.
  co_return Fail(Unsupported());
}

Task<Result<json::Raw>> FilesystemCoordinator::ExecuteStage(
    Context ctx, FilesystemRequest request, std::shared_ptr<http::BodySource> payload) {
  // The operation name is not looked at here; ServeStage has compared it with kOpStage before
  // calling. The payload is given up to Stage, so a caller that wants to drain it afterwards keeps
  // its own pointer, as ServeStage does.
  auto receipt = co_await Stage(ctx, std::move(payload), std::move(request));
  if (!receipt) co_return Fail(receipt.error());
  co_return RawOf(*receipt);
}

}  // namespace qtb::authority

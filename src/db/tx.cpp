/*
 * Ends a transaction on its leased connection, directly with COMMIT or ROLLBACK, or through the
 * pool when it belongs to a group.
 */
#include "db/connection.h"
#include "db/db.h"

namespace tallowmere::db {

Tx::Tx(Tx&& other) noexcept
    : lease_(std::move(other.lease_)),
      after_commit_(std::move(other.after_commit_)),
      pool_(std::exchange(other.pool_, nullptr)),
      group_(std::move(other.group_)),
      in_savepoint_(other.in_savepoint_) {}

Tx::~Tx() {
  if (!lease_) return;
  if (group_) {
    pool_->RollBackInGroup(*this);
  } else {
    (void)lease_->Run("ROLLBACK", {});
  }
}

void Tx::AfterCommit(std::function<void()> fn) { after_commit_.push_back(std::move(fn)); }

Status Tx::Commit() {
  if (!lease_) return Fail(Error::Msg("db: transaction is already finished"));
  // A failed commit returns here, before the callbacks. The inner Status does not hold them back;
  // it is only handed to the caller afterwards.
  Status durable = TRY(group_ ? pool_->CommitInGroup(*this) : CommitAlone());
  auto callbacks = std::move(after_commit_);
  for (auto& fn : callbacks) fn();
  return durable;
}

Result<Status> Tx::CommitAlone() {
  // If COMMIT fails, the lease stays held, so the destructor still rolls back.
  TRY(lease_->Run("COMMIT", {}));
  return lease_.ReleaseDurably();
}

// A statement after SQLite rolled the transaction back would run on its
// own and commit at once.
Result<Lease> Tx::Connect() {
  if (!lease_) return Fail(Error::Msg("db: transaction is already finished"));
  if (!lease_->InTransaction()) return Fail(lease_->RolledBack());
  return lease_.Borrow();
}

}  // namespace tallowmere::db

#include "db/connection.h"
#include "db/db.h"

namespace tallowmere::db {

Tx::Tx(Tx&& other) noexcept : lease_(std::move(other.lease_)), after_commit_(std::move(other.after_commit_)) {}

Tx::~Tx() {
  if (lease_) (void)lease_->Run("ROLLBACK", {});
}

void Tx::AfterCommit(std::function<void()> fn) { after_commit_.push_back(std::move(fn)); }

Status Tx::Commit() {
  if (!lease_) return Fail(Error::Msg("db: transaction is already finished"));
  TRY(lease_->Run("COMMIT", {}));
  Status durable = lease_.ReleaseDurably();
  auto callbacks = std::move(after_commit_);
  for (auto& fn : callbacks) fn();
  return durable;
}

Result<Lease> Tx::Connect() {
  if (!lease_) return Fail(Error::Msg("db: transaction is already finished"));
  return lease_.Borrow();
}

}  // namespace tallowmere::db

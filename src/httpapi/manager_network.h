// The listener manager behind the frame's Network view.
//
//   httpapi::ManagerNetwork view(*manager);
//   deps.network = &view;
#pragma once

#include "httpapi/server.h"
#include "netmgr/netmgr.h"

namespace tallowmere::httpapi {

// Keeps no settings of its own: each call goes through to the manager, so a change made by Apply
// or Reset shows in the next read.
class ManagerNetwork final : public Network {
 public:
  // The manager is held by reference and must outlive this view.
  explicit ManagerNetwork(netmgr::Manager& manager) : manager_(manager) {}

  // Mode and URL are read by separate calls, and a change may fall between them. Whoever needs a
  // matching pair should take both from one Effective().
  std::string EffectiveMode() const override { return manager_.Effective().mode; }
  std::string EffectivePublicURL() const override { return manager_.Effective().public_url; }
  std::vector<std::string> AppAddresses() const override;
  netcfg::Effective Effective() const override { return manager_.Effective(); }
  Result<netcfg::Effective> Apply(const netcfg::Settings& settings) override { return manager_.Apply(settings); }
  Result<netcfg::Effective> Reset() override { return manager_.Reset(); }
  Result<std::shared_ptr<tlsca::CA>> CA() override { return manager_.CA(); }
  Result<std::shared_ptr<tlsca::CA>> ExistingCA() override { return manager_.ExistingCA(); }
  // A static function of the manager: the names follow from the settings passed in, not from those
  // in force.
  netmgr::LocalNameSet LocalNames(const netcfg::Effective& eff) const override {
    return netmgr::Manager::LocalNames(eff);
  }
  std::optional<Error> LastError() const override { return manager_.LastError(); }

 private:
  netmgr::Manager& manager_;
};

}  // namespace tallowmere::httpapi

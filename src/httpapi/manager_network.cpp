/*
 * Supplies the Network view's fallback answers: the effective settings are put together from mode
 * and public URL, while changes and the CA are refused as read-only. ManagerNetwork's app
 * addresses combine the machine's interface addresses with the manager's current settings.
 */
#include "httpapi/manager_network.h"

#include "identity/identity.h"

namespace tallowmere::httpapi {

netcfg::Effective Network::Effective() const {
  netcfg::Effective eff;
  eff.mode = EffectiveMode();
  eff.public_url = EffectivePublicURL();
  return eff;
}

Result<netcfg::Effective> Network::Apply(const netcfg::Settings&) { return Fail(ErrNetworkReadOnly); }

Result<netcfg::Effective> Network::Reset() { return Fail(ErrNetworkReadOnly); }

Result<std::shared_ptr<tlsca::CA>> Network::CA() { return Fail(ErrNetworkReadOnly); }

netmgr::LocalNameSet Network::LocalNames(const netcfg::Effective&) const { return {}; }

std::vector<std::string> ManagerNetwork::AppAddresses() const {
  return identity::Addresses(identity::InterfaceAddrs(), manager_.Effective());
}

}  // namespace tallowmere::httpapi

// The product's display name and support address, which mails, pages, the
// authenticator issuer, the local certificate authority and the logs use.
#pragma once

#include <string>

namespace tallowmere::branding {

struct Branding {
  std::string product_name;
  std::string support_url;  // empty: none is shown
};

// The name the product ships under, with no support address.
Branding Default();

}  // namespace tallowmere::branding

/*
 * Supplies the built-in branding, a fixed product name without support address.
 */
#include "branding/branding.h"

namespace tallowmere::branding {

Branding Default() { return Branding{.product_name = "Fernholt", .support_url = ""}; }

}  // namespace tallowmere::branding

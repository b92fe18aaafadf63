// Reading the stored record back from its JSON.
#pragma once

#include <boost/json/value.hpp>

#include "kernel/error.h"
#include "netcfg/netcfg.h"

namespace tallowmere::netcfg {

// Keys it does not know and null values are passed over, so that records of
// other versions still read; a value of the wrong type is an error.
Result<Settings> SettingsFromJSON(const boost::json::value& json);

}  // namespace tallowmere::netcfg

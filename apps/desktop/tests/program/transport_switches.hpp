#pragma once
// The transport switches the test programs share: "--test-ca FILE" trusts the CA a test made,
// beside the system roots; "--test-connect-to ENTRY" (again for each entry) reaches a product
// host at the test's own peer. Built for the tests only.

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "velmorrith/egress/fetch.hpp"

namespace velmorrith::desktop::test_program {

// Whether `a` is one of those switches, taken into `transport`; `value` reads the switch's value
// from the command line.
inline bool take_transport_switch(const std::string& a, const std::function<std::string()>& value,
                                  egress::TransportSettings& transport) {
  if (a == "--test-ca") {
    std::ifstream in(value());
    std::ostringstream pem;
    pem << in.rdbuf();
    transport.extra_ca_pem = pem.str();
    return true;
  }
  if (a == "--test-connect-to") {
    transport.connect_to.push_back(value());
    return true;
  }
  return false;
}

}  // namespace velmorrith::desktop::test_program

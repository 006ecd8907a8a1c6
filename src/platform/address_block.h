// Address blocks in CIDR form ("192.168.1.0/24", "fd00::/8"): reading one, and testing
// whether an address text lies inside it.
#pragma once

#include <optional>
#include <string_view>

namespace tovrik {

class AddressBlock {
 public:
  // nullopt unless `text` is an IPv4 or IPv6 address, "/" and a prefix length that fits it.
  static std::optional<AddressBlock> parse(std::string_view text);
  // Is `address` (IPv4 dotted or IPv6 text) inside the block? An address of the other
  // family, or no address at all, is not.
  bool contains(std::string_view address) const;

 private:
  bool v6_ = false;
  unsigned char bytes_[16] = {};
  int prefix_ = 0;
};

}  // namespace tovrik

// CIDR blocks, read with Asio's address parser.
#include "platform/address_block.h"

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <string>

namespace tovrik {
namespace {

// The bytes of an address text and whether it is IPv6; false when it is no address.
bool addressBytes(std::string_view text, bool& v6, std::array<unsigned char, 16>& bytes) {
  boost::system::error_code ec;
  boost::asio::ip::address a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return false;
  // An IPv4 address fills only the first four bytes, and the zeroes behind it keep the rest of the
  // array defined when parse copies all sixteen.
  bytes.fill(0);
  v6 = a.is_v6();
  if (v6) {
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), bytes.begin());
  } else {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), bytes.begin());
  }
  return true;
}

}  // namespace

std::optional<AddressBlock> AddressBlock::parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view bits = text.substr(slash + 1);
  // Limiting the text to one to three digits keeps std::stoi from throwing and rules out signs and
  // spaces; "/024" still reads as 24.
  if (bits.empty() || bits.size() > 3 ||
      !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  AddressBlock block;
  std::array<unsigned char, 16> bytes;
  if (!addressBytes(text.substr(0, slash), block.v6_, bytes)) return std::nullopt;
  block.prefix_ = std::stoi(std::string(bits));
  if (block.prefix_ > (block.v6_ ? 128 : 32)) return std::nullopt;
  std::copy(bytes.begin(), bytes.end(), block.bytes_);
  return block;
}

bool AddressBlock::contains(std::string_view address) const {
  bool v6 = false;
  std::array<unsigned char, 16> bytes;
  if (!addressBytes(address, v6, bytes) || v6 != v6_) return false;
  int bits = prefix_;
  // With a /20 prefix, bytes 0 and 1 are compared whole, then bits is 4 and the mask 0xF0 covers
  // the top half of byte 2. A prefix of 0 compares nothing, so every address of the block's family
  // matches.
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((bytes[i] & mask) != (bytes_[i] & mask)) return false;
  }
  return true;
}

}  // namespace tovrik

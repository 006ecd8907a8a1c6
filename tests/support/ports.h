// A free TCP port on the loopback interface, for servers the tests start.
#pragma once

namespace tovrik::test {

int freePort();

}  // namespace tovrik::test

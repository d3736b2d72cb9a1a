// Says through its exit status how the install-location test sees this very process:
// 10 transient, 20 not.
#include "shell/updating/install_location.hpp"

int main() { return pk::shell::updating::is_in_transient_location() ? 10 : 20; }

/*
 * Renders a PeerOwner as the plain words of log lines, with the account in parentheses for every
 * kind except notChecked.
 */
#include "platform/peer_owner.h"

namespace omrel {

std::string describePeerOwner(const PeerOwner& owner) {
  switch (owner.kind) {
    case PeerOwnerKind::self:
      return "your own account (" + owner.account + ")";
    case PeerOwnerKind::system:
      return "a system account (" + owner.account + ")";
    case PeerOwnerKind::unknown:
      return "not known (" + owner.account + ")";
    case PeerOwnerKind::notChecked:
      return "not checked on this system";
    case PeerOwnerKind::other:
      // Other reaches the return after the switch, as would any kind not listed above.
      break;
  }
  return "another user (" + owner.account + ")";
}

}  // namespace omrel

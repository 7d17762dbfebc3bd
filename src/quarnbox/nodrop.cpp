// nodrop.cpp - stand-in for the conversion back to a drop file: nothing is
// converted, the mail stays in the bins.
#include "quarnbox/drop.h"
#include "quarnbox/log.h"

namespace pop {

int cmd_drop(store::pop3chan& p, int) {
    log_info("Conversion of %s bins to the drop file is not available", p.user.c_str());
    return 0;
}

}  // namespace pop

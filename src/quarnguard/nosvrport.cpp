// nosvrport.cpp - stand-in of the administration port (svrport.h): the
// watchdog runs without one, as with quarnguard_nolisten.
#include "quarnguard/guardlog.h"
#include "quarnguard/svrport.h"

namespace guard {

int qnsvr_init(int, bool nolisten) {
    if (!nolisten) log("*** Warning *** The administration port is not built: not listening");
    return 0;
}

}  // namespace guard

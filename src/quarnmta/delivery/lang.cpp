// lang.cpp - the translations of the domain a notice concerns.
#include "quarnmta/delivery/lang.h"

#include "conf/qnconf.h"
#include "shared/lang.h"

namespace mta {

void lang_set(const char* domain) {
    qn::qnc_set_domain(domain);
    qn::lang_read(qn::qnc_sgetn(qn::M_LANGUAGE_FILE_QUARNMTA, 0));
    qn::qnc_set_did(0);
}

}  // namespace mta

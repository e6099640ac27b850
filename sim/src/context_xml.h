// The context description the server answers PRINT with.
#ifndef VARDO_SIM_CONTEXT_XML_H
#define VARDO_SIM_CONTEXT_XML_H

#include <string>

namespace vardo::sim {

// XML with an internal DTD, so the client's validating parser stays quiet.
// missing_phy leaves out the transceiver device (fault injection).
std::string context_xml(bool missing_phy);

}  // namespace vardo::sim

#endif

/*
 * Builds the context description in one pass: the fixed XML declaration and DTD, the context
 * element with one attribute of its own, then the entries of devices() in table order with their
 * channels and attribute names. It reads the same table that the attribute store checks names
 * against, so what a client is told exists and what it may access stay in step. It keeps no state
 * and builds a new string for each call.
 */
#include "context_xml.h"

#include "device_model.h"

namespace vardo::sim {

namespace {

// libiio's client parses with DTD validation on: the document must carry its
// DTD or every context creation prints validity errors. Scan elements come
// first inside a channel, as the DTD orders them.
const char kHeader[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<!DOCTYPE context ["
    "<!ELEMENT context (device | context-attribute)*>"
    "<!ELEMENT context-attribute EMPTY>"
    "<!ELEMENT device (channel | attribute | debug-attribute | buffer-attribute)*>"
    "<!ELEMENT channel (scan-element?, attribute*)>"
    "<!ELEMENT attribute EMPTY>"
    "<!ELEMENT scan-element EMPTY>"
    "<!ELEMENT debug-attribute EMPTY>"
    "<!ELEMENT buffer-attribute EMPTY>"
    "<!ATTLIST context name CDATA #REQUIRED version-major CDATA #REQUIRED "
    "version-minor CDATA #REQUIRED version-git CDATA #REQUIRED description CDATA #IMPLIED>"
    "<!ATTLIST context-attribute name CDATA #REQUIRED value CDATA #REQUIRED>"
    "<!ATTLIST device id CDATA #REQUIRED name CDATA #IMPLIED label CDATA #IMPLIED>"
    "<!ATTLIST channel id CDATA #REQUIRED type (input|output) #REQUIRED name CDATA #IMPLIED>"
    "<!ATTLIST scan-element index CDATA #REQUIRED format CDATA #REQUIRED scale CDATA #IMPLIED>"
    "<!ATTLIST attribute name CDATA #REQUIRED filename CDATA #IMPLIED>"
    "<!ATTLIST debug-attribute name CDATA #REQUIRED>"
    "<!ATTLIST buffer-attribute name CDATA #REQUIRED>"
    "]>";

}  // namespace

std::string context_xml(bool missing_phy)
{
    std::string x = kHeader;
    // version-git present: the client never needs the VERSION command.
    x += "<context name=\"network\" version-major=\"0\" version-minor=\"24\" "
         "version-git=\"vardsim\" description=\"vardo board simulator\">";
    x += "<context-attribute name=\"hw_model\" value=\"vardo-sim ADRV9002 board\" />";
    const auto& list = devices();
    for (size_t d = 0; d < list.size(); d++) {
        // Skipping the transceiver does not renumber the rest: ids come from the table, so the
        // first device listed is then still iio:device1.
        if (missing_phy && d == kPhy)
            continue;
        const DeviceDesc& dev = list[d];
        // Table strings go in unescaped, so ids and names there must not contain quotes,
        // ampersands or angle brackets.
        x += "<device id=\"" + dev.id + "\" name=\"" + dev.name + "\">";
        for (const ChannelDesc& c : dev.channels) {
            x += "<channel id=\"" + c.id + "\" type=\"" + (c.output ? "output" : "input") + "\">";
            // A scan_index of -1 gives no scan element. The format is kScanFormat with its two
            // greater-than signs written as entities.
            if (c.scan_index >= 0)
                x += "<scan-element index=\"" + std::to_string(c.scan_index) +
                    "\" format=\"le:S16/16&gt;&gt;0\" />";
            for (const std::string& a : c.attrs)
                x += "<attribute name=\"" + a + "\" />";
            x += "</channel>";
        }
        x += "</device>";
    }
    x += "</context>";
    return x;
}

}  // namespace vardo::sim

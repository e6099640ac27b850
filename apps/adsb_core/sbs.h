// BaseStation (SBS-1) text output: one line per message, "MSG," and the
// transmission type, 22 comma-separated fields, CR LF.
//
//   MSG,type,session,aircraft,HEXIDENT,flight,date gen,time gen,
//   date logged,time logged,callsign,altitude,ground speed,track,lat,lon,
//   vertical rate,squawk,alert,emergency,SPI,is on ground
//
// Transmission types: 1 identification, 2 surface position, 3 airborne
// position, 4 airborne velocity (DF17/18); 5 surveillance altitude
// (DF4/20), 6 surveillance identity (DF5/21), 7 air-to-air (DF0/16),
// 8 all-call reply (DF11). Fields a type does not carry stay empty; flags
// are 0 or -1. Times are UTC: "generated" is the message's reception time,
// "logged" the host clock when the line was made.
#ifndef VARDO_ADSB_SBS_H
#define VARDO_ADSB_SBS_H

#include <string>

#include "aircraft_table.h"
#include "modes_decode.h"

namespace vardo {
namespace adsb {

// The line for message m that updated aircraft a ("" for messages with no
// SBS form). position_now: m gave a new position fix (it is in a).
std::string sbs_line(const Message& m, const Aircraft& a, bool position_now, double generated_utc,
                     double logged_utc);

// "YYYY/MM/DD,HH:MM:SS.mmm" of a UTC time (s since 1970).
std::string sbs_date_time(double utc);

}  // namespace adsb
}  // namespace vardo

#endif

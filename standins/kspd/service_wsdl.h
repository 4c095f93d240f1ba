// The WSDL of the SendRequest operation (generated with the client's SOAP
// code and built into kspd), served at the service path with "?wsdl".
#pragma once
#include <string>

namespace kspd {

std::string service_wsdl();

}  // namespace kspd

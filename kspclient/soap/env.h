// The SOAP environment shared by the namespaced client and server of
// send_request.h: the global header and fault functions the gSOAP run time
// calls. Intentionally empty: soapcpp2 generates the defaults.

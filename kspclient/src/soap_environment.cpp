// The SOAP environment the gSOAP run time links against: the global header
// and fault functions (generated from soap/env.h) and the namespace table
// "namespaces". Every program that links ksplib gets this object (the
// library's users are linked with "-u namespaces"), because the run time
// needs it even where no SOAP call is made.
#include "envC.cpp"
#include "KspRequest.nsmap"

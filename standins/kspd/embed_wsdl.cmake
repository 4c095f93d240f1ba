# Writes OUT: a C++ source whose service_wsdl() returns the text of WSDL.
file(READ ${WSDL} text)
file(WRITE ${OUT} "#include \"service_wsdl.h\"\n\nnamespace kspd {\n\nstd::string service_wsdl() {\n  return R\"ksp_wsdl(${text})ksp_wsdl\";\n}\n\n}  // namespace kspd\n")

// The one SOAP operation of the server's request service, for soapcpp2.
// Document/literal SOAP 1.1, namespace "urn:service", prefix "ns".

//gsoap ns service name: KspRequest
//gsoap ns service protocol: SOAP1.1
//gsoap ns service style: document
//gsoap ns service encoding: literal
//gsoap ns service namespace: urn:service
//gsoap ns schema namespace: urn:service
//gsoap ns schema form: unqualified
//gsoap ns service method-action: SendRequest "urn:service#SendRequest"

typedef char* xsd__string;

struct xsd__base64Binary {
  unsigned char* __ptr;
  int __size;
};

struct ns__SendRequestResponse {
  struct xsd__base64Binary result;
};

int ns__SendRequest(xsd__string Host, struct xsd__base64Binary Request, int ResultSize,
                    struct ns__SendRequestResponse* response);

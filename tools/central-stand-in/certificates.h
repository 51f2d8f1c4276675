// The stand-in's own test certificate authority and its server
// certificate, made with OpenSSL (EC P-256, SHA-256). The server
// certificate names 127.0.0.1, ::1 and "localhost". Kept in a state folder
// so that a stand-in restarted on the same folder presents the same CA,
// which a collector paired earlier already trusts.
#pragma once

#include <string>

#include "base/error.h"

namespace standin {

struct Certificates {
  std::string caPEM;         // the test CA certificate (what clients trust)
  std::string serverPEM;     // the server certificate followed by the CA
  std::string serverKeyPEM;  // the server's private key
};

// Makes a new CA and a server certificate signed by it.
sc::Result<Certificates> MakeCertificates();

// Loads "ca.pem", "server.pem" and "server-key.pem" from `dir`, or makes
// and writes them (keys 0600) when any is missing.
sc::Result<Certificates> LoadOrMakeCertificates(const std::string& dir);

}  // namespace standin

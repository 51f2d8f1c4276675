/*
 * Builds the text that is signed and its keyed digest; for a response, the result of
 * `ResponseMethod` is passed to `Signature` as `method`.
 */
#include "bridge/signature.h"

#include <fmt/format.h>

#include "base/crypto.h"

namespace sc::bridge {

std::string Signature(std::string_view secret, std::string_view method, std::string_view path,
                      std::string_view time, std::string_view nonce, std::string_view body) {
  std::string text;
  // 68 is four line feeds plus the 64 digits of the body digest.
  text.reserve(method.size() + path.size() + time.size() + nonce.size() + 68);
  for (std::string_view part : {method, path, time, nonce}) {
    text.append(part);
    text.push_back('\n');
  }
  text.append(HexEncode(SHA256Sum(body)));
  return HexEncode(HMACSHA256(secret, text));
}

std::string ResponseMethod(int status, std::string_view requestSignature) {
  return fmt::format("RESPONSE {} {}", status, requestSignature);
}

}  // namespace sc::bridge

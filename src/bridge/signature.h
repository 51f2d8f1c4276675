// Request and response signatures of the control bridge.
//
// Both directions sign the same text with HMAC-SHA-256 under the command
// identity's shared secret:
//
//   method LF path LF time LF nonce LF hex(SHA-256(body))
//
// LF is the single byte 0x0A and nothing follows the 64-digit body digest.
// A request signs its method ("POST"); a response signs, in place of the
// method, "RESPONSE <status> <request signature>", which binds the answer
// to its status and to the one request it answers. The path is the
// operation's path alone, without the origin.
#pragma once

#include <string>
#include <string_view>

namespace sc::bridge {

// Lower-case hexadecimal HMAC-SHA-256 over the text above.
std::string Signature(std::string_view secret, std::string_view method, std::string_view path,
                      std::string_view time, std::string_view nonce, std::string_view body);

// The method line of a response signature.
std::string ResponseMethod(int status, std::string_view requestSignature);

}  // namespace sc::bridge

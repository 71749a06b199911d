#ifndef LUMO_EXAMPLES_DEMO_MESSAGE_H_
#define LUMO_EXAMPLES_DEMO_MESSAGE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/types/span.h"
#include "lumo/values/value.h"

namespace demo {

// The wire form of one demo message: a 4-byte big-endian head holding the
// packet's total length (head included), then the blob form of a Value
// encrypted with VuSymmetricEncrypt2.
inline constexpr unsigned int kHeadLength = 4;

// The packet-length function for PacketStreamSocket: reads the total length
// from the head.
bool ReadPacketLength(absl::Span<const unsigned char> head,
                      unsigned int& total_length);

// A chat message as the client sends it: sender, sequence number, send time
// (milliseconds of the task clock), a text with non-ASCII characters and a
// binary attachment of `attachment_bytes` bytes derived from `seq`.
lumo::Value MakeChatMessage(int seq, int attachment_bytes, double sent_ms);

// Checks that `message` has every field of a chat message with the right
// type, and that the attachment holds the bytes MakeChatMessage puts there.
// Returns false with the reason in `*error`.
bool CheckChatMessage(const lumo::Value& message, std::string* error);

// The server's reply to a message: its sequence number, the MD5 (hex) of
// the plaintext blob it decrypted, and the message itself.
lumo::Value MakeReply(const lumo::Value& message, const std::string& md5_hex);

// Serializes `value`, encrypts it with `key` and frames it. Returns false
// when any step fails or the packet would exceed `max_packet_length`.
bool EncodeFrame(const lumo::Value& value, const std::vector<uint8_t>& key,
                 unsigned int max_packet_length, std::vector<uint8_t>* frame,
                 std::string* plaintext_md5_hex, std::string* error);

// Undoes EncodeFrame on one whole packet. Returns the value, and the MD5
// (hex) of the decrypted plaintext in `*plaintext_md5_hex`; null with a
// reason in `*error` when the head, the cipher or the blob is bad.
std::unique_ptr<lumo::Value> DecodeFrame(absl::Span<const unsigned char> packet,
                                         const std::vector<uint8_t>& key,
                                         std::string* plaintext_md5_hex,
                                         std::string* error);

}  // namespace demo

#endif  // LUMO_EXAMPLES_DEMO_MESSAGE_H_

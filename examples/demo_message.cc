/*
 * Builds, checks and frames the messages of the demo. On the way out a value passes through the
 * blob serializer and the cipher and then gets its length head; DecodeFrame takes the same steps
 * backwards. Both directions hash the plaintext blob, so one end can compare what it encrypted
 * with what the other end decrypted. Text and attachment bytes follow from the sequence number, so
 * the checker can compute them again from the message alone. The functions keep no state between
 * calls.
 */
#include "demo_message.h"

#include "absl/strings/str_cat.h"
#include "lumo/crypto/md5.h"
#include "lumo/crypto/symmetric_cipher.h"
#include "lumo/values/blob_value_serializer.h"

namespace demo {

namespace {

// Greek, Cyrillic, CJK and an emoji outside the BMP, so the text exercises
// every UTF-8 length.
constexpr char kText[] =
    "\xce\x93\xce\xb5\xce\xb9\xce\xac \xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5"
    "\xd1\x82 \xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x91"
    "\x8b message #";

// Takes the low byte of the sum, so the attachment of message 1 begins 131, 138, 145. Within the
// demo's option limits the sum fits an int: 9999999 * 131 + 1048575 * 7 is about 1.32 billion.
uint8_t AttachmentByte(int seq, int i) {
  return static_cast<uint8_t>((seq * 131 + i * 7) & 0xff);
}

}  // namespace

bool ReadPacketLength(absl::Span<const unsigned char> head,
                      unsigned int& total_length) {
  // A short head leaves total_length untouched, so callers may read it only after a true result.
  if (head.size() < kHeadLength) return false;
  // Each byte is widened to unsigned before its shift; as a promoted int, a first byte of 128 or
  // more would run into the sign bit. The bytes 00 00 01 2c give 300.
  total_length = (static_cast<unsigned int>(head[0]) << 24) |
                 (static_cast<unsigned int>(head[1]) << 16) |
                 (static_cast<unsigned int>(head[2]) << 8) |
                 static_cast<unsigned int>(head[3]);
  return true;
}

lumo::Value MakeChatMessage(int seq, int attachment_bytes, double sent_ms) {
  lumo::Value message(lumo::Value::Type::DICTIONARY);
  message.SetStringKey("sender", "lumo-demo-client");
  message.SetIntKey("seq", seq);
  message.SetDoubleKey("timestamp", sent_ms);
  message.SetStringKey("text", absl::StrCat(kText, seq));
  // The count must not be negative, because it turns into the vector's unsigned size. Zero gives
  // an empty blob, which still counts as a present field.
  std::vector<uint8_t> attachment(attachment_bytes);
  for (int i = 0; i < attachment_bytes; ++i)
    attachment[i] = AttachmentByte(seq, i);
  message.SetKey("attachment", lumo::Value(attachment));
  return message;
}

bool CheckChatMessage(const lumo::Value& message, std::string* error) {
  if (!message.is_dict()) {
    *error = "message is not a dictionary";
    return false;
  }
  const std::string* sender = message.FindStringKey("sender");
  std::optional<int> seq = message.FindIntKey("seq");
  std::optional<double> timestamp = message.FindDoubleKey("timestamp");
  const std::string* text = message.FindStringKey("text");
  const lumo::Value::BlobStorage* attachment =
      message.FindBlobKey("attachment");
  // This test has to come before the dereferences of text, seq and attachment below.
  if (!sender || !seq || !timestamp || !text || !attachment) {
    *error = "message lacks a field or has one of the wrong type";
    return false;
  }
  // The expected text is rebuilt from the message's own sequence number, so the server needs no
  // list of what was sent.
  if (*text != absl::StrCat(kText, *seq)) {
    *error = absl::StrCat("message ", *seq, ": text damaged");
    return false;
  }
  for (size_t i = 0; i < attachment->size(); ++i) {
    if ((*attachment)[i] != AttachmentByte(*seq, static_cast<int>(i))) {
      *error =
          absl::StrCat("message ", *seq, ": attachment byte ", i, " damaged");
      return false;
    }
  }
  return true;
}

lumo::Value MakeReply(const lumo::Value& message, const std::string& md5_hex) {
  lumo::Value reply(lumo::Value::Type::DICTIONARY);
  // The server calls this only after CheckChatMessage has found a sequence number; the -1 covers
  // other callers.
  reply.SetIntKey("seq", message.FindIntKey("seq").value_or(-1));
  reply.SetStringKey("md5", md5_hex);
  reply.SetKey("echo", message.Clone());
  return reply;
}

bool EncodeFrame(const lumo::Value& value, const std::vector<uint8_t>& key,
                 unsigned int max_packet_length, std::vector<uint8_t>* frame,
                 std::string* plaintext_md5_hex, std::string* error) {
  std::vector<uint8_t> plaintext;
  lumo::BlobValueSerializer serializer(plaintext);
  if (!serializer.Serialize(value)) {
    *error = "blob serialization failed";
    return false;
  }
  *plaintext_md5_hex =
      lumo::MD5String(reinterpret_cast<const char*>(plaintext.data()),
                      static_cast<unsigned int>(plaintext.size()));
  const unsigned int plaintext_length =
      static_cast<unsigned int>(plaintext.size());
  const unsigned int cipher_length =
      lumo::VuSymmetricEncrypt2Length(plaintext_length);
  // A zero length is treated as failure, like one that is too large. The subtraction is unsigned,
  // so max_packet_length must be at least kHeadLength.
  if (cipher_length == 0 || cipher_length > max_packet_length - kHeadLength) {
    *error = absl::StrCat("message of ", plaintext.size(),
                          " bytes does not fit in one packet");
    return false;
  }
  // The total counts the head too: 300 cipher bytes give 304, stored as 00 00 01 30. Sizing the
  // frame first lets the cipher write straight behind the head.
  const unsigned int total = kHeadLength + cipher_length;
  frame->resize(total);
  unsigned int written = 0;
  lumo::VuSymmetricEncrypt2(plaintext.data(), plaintext_length, key.data(),
                            static_cast<unsigned int>(key.size()),
                            frame->data() + kHeadLength, &written);
  // written starts at 0, so a cipher call that produces nothing is caught here as well.
  if (written != cipher_length) {
    *error = "encryption failed";
    return false;
  }
  (*frame)[0] = static_cast<uint8_t>(total >> 24);
  (*frame)[1] = static_cast<uint8_t>(total >> 16);
  (*frame)[2] = static_cast<uint8_t>(total >> 8);
  (*frame)[3] = static_cast<uint8_t>(total);
  return true;
}

std::unique_ptr<lumo::Value> DecodeFrame(absl::Span<const unsigned char> packet,
                                         const std::vector<uint8_t>& key,
                                         std::string* plaintext_md5_hex,
                                         std::string* error) {
  unsigned int total = 0;
  if (!ReadPacketLength(packet, total) || total != packet.size()) {
    *error = "packet head does not match the packet";
    return nullptr;
  }
  // This cannot wrap: ReadPacketLength accepted at least four bytes, and total equals the packet's
  // size.
  const unsigned int cipher_length = total - kHeadLength;
  std::vector<uint8_t> plaintext(cipher_length);
  unsigned int plaintext_length = cipher_length;
  if (!lumo::VuSymmetricDecrypt2(packet.data() + kHeadLength, cipher_length,
                                 key.data(),
                                 static_cast<unsigned int>(key.size()),
                                 plaintext.data(), &plaintext_length)) {
    *error = "decryption failed (wrong key or damaged packet)";
    return nullptr;
  }
  // Trimming to the length the cipher reported comes before hashing, since leftover buffer bytes
  // would make the MD5 differ from the one EncodeFrame took.
  plaintext.resize(plaintext_length);
  *plaintext_md5_hex = lumo::MD5String(
      reinterpret_cast<const char*>(plaintext.data()), plaintext_length);
  lumo::BlobValueDeserializer deserializer(plaintext);
  std::unique_ptr<lumo::Value> value =
      deserializer.Deserialize(nullptr, nullptr);
  // The MD5 output is already filled in by now, so it means something to the caller only together
  // with a non-null result.
  if (!value) {
    *error = "blob is malformed";
    return nullptr;
  }
  return value;
}

}  // namespace demo

// Writes the seed inputs of every fuzz target into <dir>/<target>/: real
// encodings made by the library itself (blobs of every value type, Base64,
// ciphertexts of both cipher modes, address literals, paths, UTF-8 and UTF-16
// text, framed packet streams, proxy replies). TLS server flights come from
// seed_tls.py. The kept corpora in fuzz/corpus/ started
// from these; run it again to reseed a campaign:
//   fuzz_seed_corpus /tmp/seeds && <target> -merge=1 corpus/<t> /tmp/seeds/<t>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lumo/crypto/base64.h"
#include "lumo/crypto/symmetric_cipher.h"
#include "lumo/values/bin_encoder.h"
#include "lumo/values/blob_value_serializer.h"
#include "lumo/values/value.h"

namespace {

std::string g_root;

void Write(const std::string& target, const std::string& name,
           const std::string& bytes) {
  const std::string dir = g_root + "/" + target;
  mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

std::string Blob(const lumo::Value& value) {
  std::vector<uint8_t> bytes;
  lumo::BlobValueSerializer serializer(bytes);
  if (!serializer.Serialize(value)) std::exit(1);
  return std::string(bytes.begin(), bytes.end());
}

std::vector<lumo::Value> SampleValues() {
  std::vector<lumo::Value> values;
  values.emplace_back();
  values.emplace_back(true);
  values.emplace_back(false);
  values.emplace_back(0);
  values.emplace_back(-1);
  values.emplace_back(2147483647);
  values.emplace_back(3.25);
  values.emplace_back(-0.0);
  values.emplace_back("");
  values.emplace_back("hello, world");
  values.emplace_back(std::u16string(u"gr\u00fc\u00dfe \U0001F600"));
  values.emplace_back(absl::Span<const uint8_t>(
      reinterpret_cast<const uint8_t*>("\0\1\2\xff"), 4));
  lumo::Value message(lumo::Value::Type::DICTIONARY);
  message.SetIntKey("seq", 42);
  message.SetStringKey("from", "alice@example.org");
  message.SetStringKey("text", "see you at 8");
  message.SetDoubleKey("sent", 1735171200.5);
  message.SetBoolKey("read", false);
  message.SetPath("meta.client.version", lumo::Value("0.1.0"));
  lumo::Value list(lumo::Value::Type::LIST);
  list.Append(lumo::Value(1));
  list.Append(lumo::Value("two"));
  list.Append(lumo::Value(lumo::Value::Type::LIST));
  list.Append(lumo::Value(lumo::Value::Type::DICTIONARY));
  message.SetKey("attachments", list.Clone());
  values.push_back(std::move(message));
  values.push_back(std::move(list));
  lumo::Value deep(7);
  for (int i = 0; i < 20; ++i) {
    lumo::Value outer(lumo::Value::Type::LIST);
    outer.Append(std::move(deep));
    deep = std::move(outer);
  }
  values.push_back(std::move(deep));
  return values;
}

// The decoder target takes its buffer from the front and, from the back, the
// buffer's length (two bytes, high byte last) and then its plan of reads.
std::string DecoderInput(const std::string& buffer) {
  std::string plan;
  for (int i = 0; i < 48; ++i) plan.push_back(static_cast<char>(i % 10));
  std::string input = buffer;
  input.append(plan.rbegin(), plan.rend());
  input.push_back(static_cast<char>(buffer.size() & 0xff));
  input.push_back(static_cast<char>(buffer.size() >> 8));
  return input;
}

void SeedBlobs() {
  const std::vector<lumo::Value> values = SampleValues();
  std::string all;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string blob = Blob(values[i]);
    Write("values_blob", "type" + std::to_string(i), blob);
    Write("values_bindecoder", "blob" + std::to_string(i), DecoderInput(blob));
    all += blob;
  }
  Write("values_blob", "sequence", all);

  lumo::BinEncoder encoder;
  encoder.PutUInt8(7);
  encoder.PutUInt16(0x1234, lumo::ByteOrder::kBigEndian);
  encoder.PutUInt32(0xdeadbeef, lumo::ByteOrder::kLittleEndian);
  encoder.PutUInt64(0x0102030405060708, lumo::ByteOrder::kBigEndian);
  encoder.PutStr("text");
  encoder.PutStrWithZeroEnding("zero");
  encoder.PutUInt8DataSizeAndData(reinterpret_cast<const uint8_t*>("abc"), 3);
  const uint8_t* p = encoder.GetSerializedBuffer();
  Write("values_bindecoder", "numbers",
        DecoderInput(std::string(p, p + encoder.GetSerializedBufferSize())));
}

void SeedCrypto() {
  const std::string key = "0123456789abcdef";
  const std::vector<std::string> messages = {
      "", "x", "exactly8", "a message of some length that spans blocks",
      std::string(300, '\xa5')};
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string& m = messages[i];
    const auto* in = reinterpret_cast<const uint8_t*>(m.data());
    const auto* k = reinterpret_cast<const uint8_t*>(key.data());
    Write("crypto_base64", "text" + std::to_string(i),
          lumo::Base64Encode(in, m.size()));
    for (int mode = 0; mode < 2; ++mode) {
      std::vector<uint8_t> cipher(lumo::VuSymmetricEncrypt2Length(m.size()));
      unsigned int len = 0;
      if (mode == 0) {
        lumo::VuSymmetricEncrypt2(in, m.size(), k, 16, cipher.data(), &len);
      } else {
        lumo::VuSymmetryEncrypt(in, m.size(), k, 16, cipher.data(), &len);
      }
      // A parameter byte, a bit position, the key, then the ciphertext.
      std::string input("\x00\x00\x10", 3);
      input += key;
      input.append(cipher.begin(), cipher.begin() + len);
      Write("crypto_decrypt",
            (mode == 0 ? "mode2_" : "cbc_") + std::to_string(i), input);
      const std::string encoded = lumo::Base64Encode(cipher.data(), len);
      Write("crypto_base64",
            (mode == 0 ? "mode2_" : "cbc_") + std::to_string(i), encoded);
    }
  }
}

void SeedText() {
  const std::vector<std::string> addresses = {"127.0.0.1",
                                              "0.0.0.0",
                                              "255.255.255.255",
                                              "::1",
                                              "::",
                                              "fe80::1%eth0",
                                              "2001:db8::ff00:42:8329",
                                              "::ffff:192.168.1.1",
                                              "1.2.3.4/24",
                                              "2001:db8::/32",
                                              "[::1]",
                                              "[fe80::1%25eth0]",
                                              "1:2:3:4:5:6:7:8",
                                              "1::8",
                                              "10.0.0.0/8",
                                              "::/0",
                                              "[2001:db8::1]",
                                              "::ffff:0:0/96"};
  for (size_t i = 0; i < addresses.size(); ++i) {
    Write("net_address", "literal" + std::to_string(i), addresses[i]);
  }
  // The first line is the path, the rest a component or a pattern.
  const std::vector<std::string> paths = {
      "/",
      "/usr/lib/x86_64-linux-gnu/libuv.so.1\nlib",
      "a/b/c.tar.gz\n.bak",
      "./a/../b\n*.txt",
      "//net/share\nfoo",
      "/tmp/lumo/file.tar.gz\n*.gz",
      "..\n..",
      "relative/path/\nname.ext",
      "/a//b///c\n",
      "~/.config/app/settings.json\n*.json",
      "file.\n.",
      "a b c/d;e\n* ?",
      "dir\\with\\backslash\nna?e"};
  for (size_t i = 0; i < paths.size(); ++i) {
    Write("files_path", "path" + std::to_string(i), paths[i]);
  }
  const std::vector<std::string> texts = {
      "plain ascii",
      "gr\xc3\xbc\xc3\x9f"
      "e",
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
      "\xf0\x9f\x98\x80 \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",
      "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
      "\xef\xbf\xbe\xef\xb7\x90",
      std::string("nul\0inside", 10),
      "\xc0\x80\xe0\x80\x80\xed\xa0\x80\xf4\x90\x80\x80\xe2\x82",
      "a\xff"
      "b\x80"
      "c",
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    Write("base_utf", "utf8_" + std::to_string(i), texts[i]);
  }
  // UTF-16LE, at an even start (the first byte's low bit is 0).
  const std::vector<std::u16string> wides = {
      u"\u00fcber", u"\U0001F600\u65e5", std::u16string(u"\xd800\x0041", 2),
      std::u16string(u"\xdc00\xd800", 2)};
  for (size_t i = 0; i < wides.size(); ++i) {
    std::string bytes;
    for (char16_t u : wides[i]) {
      bytes.push_back(static_cast<char>(u & 0xff));
      bytes.push_back(static_cast<char>(u >> 8));
    }
    if (!bytes.empty()) bytes[0] &= ~1;
    Write("base_utf", "utf16_" + std::to_string(i), bytes);
  }
}

// The packet target takes its layout and plan from the back of the input
// (one byte per choice, last byte first) and the streams from the front.
void SeedPackets() {
  struct Layout {
    unsigned head_len, width, offset;
    bool big_endian, counts_head;
  };
  const Layout layouts[] = {{4, 4, 0, true, true},
                            {6, 2, 4, false, false},
                            {8, 4, 2, true, false},
                            {1, 1, 0, true, true}};
  int n = 0;
  for (const Layout& layout : layouts) {
    std::string stream;
    for (const std::string body : {"hi", "", "a longer body of a message"}) {
      const unsigned total = layout.head_len + body.size();
      const unsigned field = layout.counts_head ? total : body.size();
      std::string head(layout.head_len, '\x5a');
      for (unsigned i = 0; i < layout.width; ++i) {
        const unsigned shift =
            8 * (layout.big_endian ? layout.width - 1 - i : i);
        head[layout.offset + i] = static_cast<char>(field >> shift);
      }
      stream += head + body;
    }
    // ConsumeRandomLengthString ends at a backslash followed by another byte.
    std::string front = stream + "\\x";
    std::vector<uint8_t> back = {
        static_cast<uint8_t>(layout.head_len - 1),
        static_cast<uint8_t>(layout.width - 1),
        static_cast<uint8_t>(layout.offset),
        static_cast<uint8_t>(layout.big_endian),
        static_cast<uint8_t>(layout.counts_head),
        16,  // receive capacity
        0,   // stop after
        0,   // stop how
        0,   // writes
    };
    // The plan: alternately at once and later, pieces of 1 to 3 bytes.
    for (int i = 0; i < 64; ++i) back.push_back(static_cast<uint8_t>(i % 3));
    std::string input = front;
    for (auto it = back.rbegin(); it != back.rend(); ++it) {
      input.push_back(static_cast<char>(*it));
    }
    Write("net_packet", "stream" + std::to_string(n++), input);
  }
}

// Proxy replies as real proxies send them, in the HTTP proxy target's
// layout: a flag byte (NTLM or not), then pieces, each behind a two-byte
// big-endian size minus one.
void SeedHttpProxyReplies() {
  auto pieces = [](bool ntlm, const std::vector<std::string>& parts) {
    std::string input(1, ntlm ? '\x01' : '\x00');
    for (const std::string& part : parts) {
      const size_t n = part.size() - 1;
      input.push_back(static_cast<char>(n >> 8));
      input.push_back(static_cast<char>(n & 0xff));
      input += part;
    }
    return input;
  };
  const std::string ok_squid = "HTTP/1.1 200 Connection established\r\n\r\n";
  const std::string ok_tinyproxy =
      "HTTP/1.0 200 Connection established\r\n"
      "Proxy-agent: tinyproxy/1.11.1\r\n\r\n";
  const std::string need_ntlm =
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n";
  const std::string challenge =
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: NTLM "
      "TlRMTVNTUAACAAAADAAMADgAAAAFgomiESIzRFVmd4gAAAAAAAAAAA==\r\n"
      "Content-Length: 5\r\nConnection: keep-alive\r\n\r\nhello";
  const std::string refused =
      "HTTP/1.1 403 Forbidden\r\nServer: squid/5.7\r\n"
      "Content-Type: text/html\r\nContent-Length: 13\r\n\r\n<html></html>";
  const std::string bad_gateway =
      "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
  Write("net_http_proxy_reply", "squid_ok", pieces(false, {ok_squid}));
  Write("net_http_proxy_reply", "tinyproxy_ok_tunnel",
        pieces(false, {ok_tinyproxy.substr(0, 20), ok_tinyproxy.substr(20),
                       "tunnel bytes"}));
  Write("net_http_proxy_reply", "refused", pieces(false, {refused}));
  Write("net_http_proxy_reply", "bad_gateway", pieces(false, {bad_gateway}));
  Write("net_http_proxy_reply", "ntlm",
        pieces(true, {need_ntlm, challenge, ok_squid}));
}

// SOCKS5 proxy replies, in the SOCKS5 target's layout: the replies from the
// front; from the back, the auth flag, the host length (high byte first)
// and then one plan byte per transport call (zero: one byte at once).
void SeedSocks5() {
  auto input = [](bool auth, const std::string& replies) {
    std::string bytes = replies + std::string(400, '\0');
    bytes.push_back(9);  // host length, low byte
    bytes.push_back(0);  // host length, high byte
    bytes.push_back(auth ? 1 : 0);
    return bytes;
  };
  const std::string ok_ipv4("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", 10);
  const std::string ok_name =
      std::string("\x05\x00\x00\x03\x09", 5) + "localhost" + "\x01\xbb";
  const std::string ok_ipv6 = std::string("\x05\x00\x00\x04", 4) +
                              std::string(15, '\0') + "\x01\x01\xbb";
  const std::string refused("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  const std::string no_auth("\x05\x00", 2);
  Write("net_socks5", "ipv4", input(false, no_auth + ok_ipv4));
  Write("net_socks5", "name", input(false, no_auth + ok_name));
  Write("net_socks5", "ipv6", input(false, no_auth + ok_ipv6));
  Write("net_socks5", "refused", input(false, no_auth + refused));
  Write("net_socks5", "password",
        input(true, std::string("\x05\x02\x01\x00", 4) + ok_ipv4));
  Write("net_socks5", "password_rejected",
        input(true, std::string("\x05\x02\x01\x01", 4)));
  Write("net_socks5", "no_acceptable_method",
        input(false, std::string("\x05\xff", 2)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output dir>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  mkdir(g_root.c_str(), 0755);
  SeedBlobs();
  SeedCrypto();
  SeedText();
  SeedPackets();
  SeedHttpProxyReplies();
  SeedSocks5();
  return 0;
}

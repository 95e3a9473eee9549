/*
 * Checks Base64 encoding and decoding against known texts, and pins how the two sides treat odd
 * input. Encoding starts from a string or from a stream at its current position; decoding gives
 * back a string, a byte array or output in a target stream. One round trip joins both sides by
 * decoding what the encoder made of the 256 byte values. Decoding into a stream needs an order of
 * calls: StartDecoding, then DecodeText for each part, then FinishDecoding.
 */
#include "Protocols/IdCoderMIME.h"

#include <gtest/gtest.h>

#include <string>

#include "System/IdRuntime.h"
#include "System/IdStreams.h"

using namespace quill;

namespace {

TBytes Bytes(std::string_view text) { return TBytes(text.begin(), text.end()); }

}  // namespace

TEST(TIdEncoderMIMETest, Rfc4648Vectors) {
  struct {
    const char* plain;
    const char* encoded;
  } const cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  TIdEncoderMIME encoder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(encoder.EncodeText(c.plain), c.encoded);
  }
}

TEST(TIdEncoderMIMETest, Settings) {
  TIdEncoderMIME encoder;
  EXPECT_EQ(encoder.CodingTable(), kBase64CodeTable);
  EXPECT_EQ(encoder.FillChar(), '=');
  encoder.SetFillChar('*');
  EXPECT_EQ(encoder.EncodeText("f"), "Zg**");
}

TEST(TIdEncoderMIMETest, EveryByteValueAndNoLineBreaks) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  TIdEncoderMIME encoder;
  const std::string encoded = encoder.EncodeText(all);
  // 256 bytes are 85 groups of three and one byte over, so 86 groups of four characters: 344. The
  // last byte, 0xFF, stands alone and gives "/w==".
  EXPECT_EQ(encoded.size(), 344u);
  EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(encoded.substr(0, 8), "AAECAwQF");
  EXPECT_EQ(encoded.substr(encoded.size() - 8), "/P3+/w==");
  EXPECT_EQ(TIdDecoderMIME().DecodeString(encoded), all);

  const std::string hundred(100, 'x');
  // 100 bytes make 34 groups, 136 characters; a line break inserted after 76 characters would make
  // the text longer.
  EXPECT_EQ(encoder.EncodeText(hundred).size(), 136u);
}

TEST(TIdEncoderMIMETest, EncodeStreamFromThePositionUpToMaxBytes) {
  TMemoryStream stream;
  const std::string text = "xxfoobar";
  stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  TIdEncoderMIME encoder;
  stream.SetPosition(2);
  EXPECT_EQ(encoder.EncodeStream(stream, 4), "Zm9vYg==");
  EXPECT_EQ(stream.Position(), 6);
  // Four of the six bytes after "xx" are already read, so a maximum of 100 yields just the two
  // left, "ar".
  EXPECT_EQ(encoder.EncodeStream(stream, 100), "YXI=");
  EXPECT_EQ(encoder.EncodeStream(stream, 100), "");  // at the end
  stream.SetPosition(0);
  EXPECT_EQ(encoder.EncodeStream(stream, 0), "");
  EXPECT_EQ(encoder.EncodeStream(stream, -5), "");
}

TEST(TIdEncoder3to4Test, NeedsACodingTable) {
  TIdEncoder3to4 bare;
  EXPECT_THROW(bare.EncodeBytes(Bytes("abc")), EAssertionFailed);
}

TEST(MimeDecodeTableTest, ReversesTheAlphabet) {
  const TIdDecodeTable& table = MimeDecodeTable();
  for (size_t i = 0; i < kBase64CodeTable.size(); ++i) {
    EXPECT_EQ(table[static_cast<unsigned char>(kBase64CodeTable[i])], i);
  }
  EXPECT_EQ(table[0], kIdNotInAlphabet);
  EXPECT_EQ(table['='], kIdNotInAlphabet);
  EXPECT_EQ(table['-'], kIdNotInAlphabet);
  // The same address on a second call: the table is one shared object, not a new one for each
  // caller.
  EXPECT_EQ(&table, &MimeDecodeTable());
}

TEST(TIdDecoderMIMETest, DecodesPaddingAndSkipsForeignCharacters) {
  // A fill character ends the data when two or three characters of its group came before it; at
  // the start of a group it is skipped like other foreign characters. In the last case '/' is 63,
  // '+' is 62 and 'A' is 0, so the bits 111111 111110 000000 give 0xFF 0xE0 and two spare bits.
  struct {
    const char* name;
    std::string encoded;
    std::string plain;
  } const cases[] = {
      {"rfc4648 f", "Zg==", "f"},
      {"rfc4648 fo", "Zm8=", "fo"},
      {"rfc4648 foo", "Zm9v", "foo"},
      {"rfc4648 foob", "Zm9vYg==", "foob"},
      {"rfc4648 fooba", "Zm9vYmE=", "fooba"},
      {"rfc4648 foobar", "Zm9vYmFy", "foobar"},
      {"empty", "", ""},
      {"line breaks", "Zm9v\r\nYmFy\r\n", "foobar"},
      {"blanks and foreign bytes", " Zm 9v-Ym\x80" "Fy\x01", "foobar"},
      {"nul inside", std::string("Zm9v\0YmFy", 9), "foobar"},
      {"data ends at the fill", "Zg==Zm9v", "f"},
      {"single fill ends too", "Zm8=Zm9v", "fo"},
      {"incomplete group dropped", "Zm9vYm", "foo"},
      {"fill too early is foreign", "=Zm9v", "foo"},
      {"bits of the last group", "/+A=", "\xff\xe0"},
  };
  TIdDecoderMIME decoder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decoder.DecodeString(c.encoded), c.plain);
  }
}

TEST(TIdDecoderMIMETest, StartAndExpectedLength) {
  TIdDecoderMIME decoder;
  auto decode = [&](std::string_view text, int32_t start, int32_t expected) {
    TBytes bytes = decoder.DecodeBytes(text, start, expected);
    return std::string(bytes.begin(), bytes.end());
  };
  // The start counts from 1, so 3 skips "xx"; 0 and a place past the end both give nothing. An
  // expected length of -1 sets no bound, while 4 cuts the six decoded bytes to "foob".
  EXPECT_EQ(decode("xxZm9vYmFy", 3, -1), "foobar");
  EXPECT_EQ(decode("Zm9vYmFy", 1, 4), "foob");
  EXPECT_EQ(decode("Zm9vYmFy", 1, 0), "");
  // Never padded with bytes the text does not hold.
  EXPECT_EQ(decode("Zm9v", 1, 100), "foo");
  EXPECT_EQ(decode("Zm9v", 0, -1), "");
  EXPECT_EQ(decode("Zm9v", 5, -1), "");
}

TEST(TIdDecoderMIMETest, DecodeTextWritesToTheTargetStream) {
  TIdDecoderMIME decoder;
  // Without a target set by StartDecoding the call raises instead of dropping the bytes.
  EXPECT_THROW(decoder.DecodeText("Zm9v"), EAssertionFailed);
  TMemoryStream target;
  decoder.StartDecoding(&target);
  decoder.DecodeText("Zm9v");
  decoder.DecodeText("YmFy");
  decoder.FinishDecoding();
  ASSERT_EQ(target.Size(), 6);
  std::string out(6, '\0');
  target.SetPosition(0);
  target.ReadBuffer(out.data(), 6);
  EXPECT_EQ(out, "foobar");
}

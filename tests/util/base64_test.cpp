#include "util/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tsy {
namespace {

TEST(Base64, KnownVectors) {
  // RFC 4648 test vectors.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8="},  // the last two symbols of the alphabet
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded) << plain;
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded << ": " << decoded.error();
    EXPECT_EQ(*decoded, plain) << encoded;
  }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (size_t length = 0; length <= bytes.size(); ++length) {
    const std::string plain = bytes.substr(bytes.size() - length);
    const std::string encoded = base64_encode(plain);
    EXPECT_EQ(encoded.size() % 4, 0u);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << length << ": " << decoded.error();
    EXPECT_EQ(*decoded, plain) << length;
  }
}

TEST(Base64, RejectsWithExactMessage) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // A byte outside the alphabet: its decimal value and its index in the input.
      {"Zm9v!mFy", "Invalid symbol 33, offset 4."},
      {"Zm9vYmFy\n", "Invalid symbol 10, offset 8."},
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Zm-v", "Invalid symbol 45, offset 2."},  // URL-safe alphabet is not accepted
      {"Zm9\xC3\xA9", "Invalid symbol 195, offset 3."},
      {std::string("Zm\0v", 4), "Invalid symbol 0, offset 2."},
      // A '=' followed by a symbol is not padding.
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Z=9v", "Invalid symbol 61, offset 1."},
      // A symbol count that no byte string encodes to.
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zm9vY===", "Invalid input length: 5"},
      // Missing, short or excess padding.
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zg===", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm8==", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"Zm9v====", "Invalid padding"},
      {"=", "Invalid padding"},
      {"====", "Invalid padding"},
      // Bits the decoded bytes do not use must be zero.
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vZm9=", "Invalid last symbol 57, offset 6."},
  };
  for (const auto& [text, message] : cases) {
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error(), message) << text;
  }
}

// Only canonical encodings decode: whatever decodes must encode back to the same text. Random
// texts over symbols, padding and a stranger exercise every error path and group position.
TEST(Base64, AcceptedTextsAreCanonical) {
  constexpr std::string_view kPieces = "AgZz09+/=!";
  std::mt19937 random(7);
  size_t accepted = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string text(random() % 13, ' ');
    for (char& c : text) c = kPieces[random() % kPieces.size()];
    auto decoded = base64_decode(text);
    if (!decoded) continue;
    ++accepted;
    EXPECT_EQ(base64_encode(*decoded), text);
  }
  EXPECT_GT(accepted, 100u);
}

TEST(Base64, LargeInputDecodes) {
  const std::string plain(3 * 1024 * 1024 + 2, '\xA5');
  const std::string encoded = base64_encode(plain);
  auto decoded = base64_decode(encoded);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, plain);

  std::string broken = encoded;
  broken[broken.size() / 2] = '*';
  EXPECT_EQ(base64_decode(broken).error(),
            "Invalid symbol 42, offset " + std::to_string(broken.size() / 2) + ".");
}

}  // namespace
}  // namespace tsy

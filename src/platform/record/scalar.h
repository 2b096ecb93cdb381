#pragma once

// Scalar conversions shared by the decoder, the encoders and the flag hooks (internal to this
// package).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/base/result.h"
#include "platform/base/strings.h"
#include "platform/record/record.h"

namespace brinmor::platform::record::internal {

// 1 t T TRUE true True / 0 f F FALSE false False.
std::optional<bool> ParseBoolText(std::string_view text);
// A decimal integer with an optional sign, or 0x, 0o or 0b digits; checked against the width.
Result<int64_t> ParseSigned(std::string_view text, const TypeInfo& type);
Result<uint64_t> ParseUnsigned(std::string_view text, const TypeInfo& type);
Result<double> ParseFloat(std::string_view text, const TypeInfo& type);

// Range checks for a value stored in a number of the type's width.
Status CheckSigned(int64_t v, const TypeInfo& type);
Status CheckUnsigned(uint64_t v, const TypeInfo& type);

void StoreSigned(void* out, uint8_t size, int64_t v);
void StoreUnsigned(void* out, uint8_t size, uint64_t v);
void StoreFloat(void* out, uint8_t size, double v);
int64_t LoadSigned(const void* in, uint8_t size);
uint64_t LoadUnsigned(const void* in, uint8_t size);
double LoadFloat(const void* in, uint8_t size);

// Shortest text that reads back as the same value, without an exponent (1.5, 1000000).
std::string FormatFloat(double v);

// The value of an enum name (letter case ignored), or nothing.
std::optional<int64_t> EnumByName(const TypeInfo& type, std::string_view name);
// The name of an enum value, or nothing.
std::optional<std::string_view> EnumNameOf(const TypeInfo& type, int64_t v);
// "unknown value "x" (want one of a, b)".
Error UnknownEnum(const TypeInfo& type, std::string_view name);

// Parses flag or variable text into a scalar (bool, number, string, duration, text type, enum).
Status ParseScalarText(std::string_view text, const TypeInfo& type, void* out);
// The text of a scalar, as ParseScalarText reads it; `clear` gives a text type's unmasked text.
std::string ScalarText(const TypeInfo& type, const void* value, bool clear);

bool IsScalar(Kind kind);

// The mask written in place of a secret plain string.
inline constexpr std::string_view kSecretMask = "********";

// "string \"abc\"", "number 1.5", "bool true", "list", "map", "null": what a value is, for messages.
std::string Describe(const nlohmann::ordered_json& v);

// Values quoted in findings show at most this many bytes: a finding names the value, it does not
// carry it (a 50 MB setting would otherwise be repeated in every message about it).
inline constexpr size_t kMaxShownBytes = 200;
// Quote of s, cut to kMaxShownBytes with the marker "... (N bytes)" after the closing quote.
std::string QuoteShown(std::string_view s);


}  // namespace brinmor::platform::record::internal

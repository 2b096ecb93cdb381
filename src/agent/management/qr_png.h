#pragma once

// QR codes of sign-in links as PNG images the console can show: the code's modules drawn 8
// pixels each, black on white, inside a quiet zone of 4 modules.

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace brinmor::agent::management {

// Rows of modules, true where a module is set (dark); square.
using QRMatrix = std::vector<std::vector<bool>>;

inline constexpr int kQRModulePixels = 8;
inline constexpr int kQRMarginModules = 4;

// The QR code of text with the encoder's defaults (the smallest version, error correction level
// M, byte mode).
Result<QRMatrix> EncodeQR(std::string_view text);

// An 8-bit greyscale PNG of side (rows + 8) x 8 pixels, each set module an 8 x 8 black block;
// "qr matrix is empty" with no rows.
Result<std::string> DrawQRPNG(const QRMatrix& matrix);

}  // namespace brinmor::agent::management

#include "agent/management/qr_png.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/base/error.h"
#include "platform/base/format.h"

namespace brinmor::agent::management {

Result<QRMatrix> EncodeQR(std::string_view text) {
  const std::string owned(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(owned.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code) return Errorf("qr encoding failed: %s", std::strerror(errno));
  const int n = code->width;
  QRMatrix matrix(n, std::vector<bool>(n));
  for (int i = 0; i < n; ++i) {
    // The lowest bit of each byte tells whether the module is dark; the others say what it is.
    for (int j = 0; j < n; ++j) matrix[i][j] = (code->data[i * n + j] & 1) != 0;
  }
  return matrix;
}

Result<std::string> DrawQRPNG(const QRMatrix& matrix) {
  if (matrix.empty()) return Error("qr matrix is empty");
  const size_t n = matrix.size();
  const size_t side = (n + 2 * kQRMarginModules) * kQRModulePixels;
  std::vector<png_byte> pixels(side * side, 255);
  const size_t margin = kQRMarginModules * kQRModulePixels;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < matrix[i].size(); ++j) {
      if (!matrix[i][j]) continue;
      for (size_t dy = 0; dy < kQRModulePixels; ++dy) {
        for (size_t dx = 0; dx < kQRModulePixels; ++dx) {
          const size_t x = margin + kQRModulePixels * j + dx;
          const size_t y = margin + kQRModulePixels * i + dy;
          // A row longer than the matrix is tall would paint past the image.
          if (x < side && y < side) pixels[y * side + x] = 0;
        }
      }
    }
  }
  // The simplified API reports failures in the image record rather than through longjmp.
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(side);
  image.height = static_cast<png_uint_32>(side);
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return Errorf("png encoding failed: %s", message);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return Errorf("png encoding failed: %s", message);
  }
  out.resize(size);
  png_image_free(&image);
  return out;
}

}  // namespace brinmor::agent::management

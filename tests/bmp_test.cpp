// Our .bmp files read back by an independent decoder (Qt's image reader).
#include <gtest/gtest.h>

#include <QImage>
#include <cstring>
#include <filesystem>

#include "export/Writers.h"
#include "pixels/ColourMap.h"

using namespace quarvel;

TEST(Bitmap, IndependentReaderSeesOurPixels) {
  Matrix<double> m(3, 5);
  // The 15 values climb evenly from 0 to 14/14 = 1, so the largest is the last cell, row 2 and
  // column 4, which the grey check at the end reads as pixel (4, 2): the image takes column first,
  // the matrix row first.
  for (int i = 0; i < 15; ++i) m.Data()[i] = i / 14.0;
  m(1, 2) = NAN;
  const MatrixBitmap bitmap(m, 255.0, 0.0);
  const std::string path = (std::filesystem::temp_directory_path() / "quarvel-bmp-test.bmp").string();
  ASSERT_EQ(WriteBitmapFile(bitmap.Image(), path), "");
  QImage image;
  ASSERT_TRUE(image.load(QString::fromStdString(path), "BMP"));
  EXPECT_EQ(image.width(), 5);
  EXPECT_EQ(image.height(), 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      // QRgb keeps alpha in its top byte; the mask leaves red, green and blue to compare.
      const QRgb expected = bitmap.Pixel(x, y) & 0x00FFFFFFu;
      ASSERT_EQ(image.pixel(x, y) & 0x00FFFFFFu, expected) << x << "," << y;
    }
  EXPECT_EQ(image.pixel(2, 1) & 0x00FFFFFFu, 0x0000FFu) << "not finite: pure blue";
  EXPECT_EQ(image.pixel(4, 2) & 0x00FFFFFFu, 0xF0F0F0u) << "the maximum: grey 240 at the bottom-right";
  std::filesystem::remove(path);
}

// PNG and JPEG formats that recognise and decode nothing: the MinGW build has no libpng or libjpeg,
// and the plug-in loads no images (see README.md).

#include <juce_graphics/juce_graphics.h>

namespace juce
{
PNGImageFormat::PNGImageFormat() {}
PNGImageFormat::~PNGImageFormat() {}
String PNGImageFormat::getFormatName() { return "PNG"; }
bool PNGImageFormat::usesFileExtension (const File&) { return false; }
bool PNGImageFormat::canUnderstand (InputStream&) { return false; }
Image PNGImageFormat::decodeImage (InputStream&) { return {}; }
bool PNGImageFormat::writeImageToStream (const Image&, OutputStream&) { return false; }

JPEGImageFormat::JPEGImageFormat() {}
JPEGImageFormat::~JPEGImageFormat() {}
String JPEGImageFormat::getFormatName() { return "JPEG"; }
void JPEGImageFormat::setQuality (float) {}
bool JPEGImageFormat::usesFileExtension (const File&) { return false; }
bool JPEGImageFormat::canUnderstand (InputStream&) { return false; }
Image JPEGImageFormat::decodeImage (InputStream&) { return {}; }
bool JPEGImageFormat::writeImageToStream (const Image&, OutputStream&) { return false; }
} // namespace juce

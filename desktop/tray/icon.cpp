// The tray mark as SVG text and its file.
#include "app/fill.hpp"
#include "tray/icon.hpp"


#include "paths.hpp"

namespace brisvane::desktop::tray {

// Each of the five {} placeholders is given the same ink, so all four strokes and the centre dot
// share one colour; only the dot has a fill opacity below one.
std::string icon_svg(bool dark_ink) {
  const char* ink = dark_ink ? "#0B1020" : "#FFFFFF";
  return fill(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"32\" viewBox=\"0 0 32 32\" fill=\"none\">\n"
      "  <path d=\"M6 11.5C6 8.46 8.46 6 11.5 6H22\" stroke=\"{}\" stroke-width=\"3.2\" stroke-linecap=\"round\"/>\n"
      "  <path d=\"M19 2.5 22.5 6 19 9.5\" stroke=\"{}\" stroke-width=\"3.2\" stroke-linecap=\"round\" "
      "stroke-linejoin=\"round\"/>\n"
      "  <path d=\"M26 20.5c0 3.04-2.46 5.5-5.5 5.5H10\" stroke=\"{}\" stroke-width=\"3.2\" "
      "stroke-linecap=\"round\"/>\n"
      "  <path d=\"M13 22.5 9.5 26 13 29.5\" stroke=\"{}\" stroke-width=\"3.2\" stroke-linecap=\"round\" "
      "stroke-linejoin=\"round\"/>\n"
      "  <circle cx=\"16\" cy=\"16\" r=\"3.2\" fill=\"{}\" fill-opacity=\".9\"/>\n"
      "</svg>\n",
      {ink, ink, ink, ink, ink});
}

// The base name must match kIconName, because TrayIcon::create gives the indicator that name
// together with this same directory to look the icon up in.
Status write_icon(const std::filesystem::path& dir, bool dark_ink) {
  return write_file_atomic(dir / (std::string(kIconName) + ".svg"), icon_svg(dark_ink));
}

}  // namespace brisvane::desktop::tray

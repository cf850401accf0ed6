// Draws the program's icon, 121 by 132 pixels with alpha: a blue badge with
// a quill whose tip sends out beacon waves. Writes it as PNG to argv[1].
#include <cairo.h>

#include <cmath>
#include <cstdio>

namespace {

constexpr int kWidth = 121;
constexpr int kHeight = 132;
constexpr double kPi = 3.14159265358979323846;

void badge(cairo_t* cr) {
  // A shield: straight top with rounded corners, sides running into a point.
  const double r = 16;
  cairo_new_path(cr);
  cairo_move_to(cr, 4 + r, 4);
  cairo_line_to(cr, kWidth - 4 - r, 4);
  cairo_arc(cr, kWidth - 4 - r, 4 + r, r, -kPi / 2, 0);
  cairo_line_to(cr, kWidth - 4, 70);
  cairo_curve_to(cr, kWidth - 4, 100, 84, 120, kWidth / 2.0, 128);
  cairo_curve_to(cr, 37, 120, 4, 100, 4, 70);
  cairo_line_to(cr, 4, 4 + r);
  cairo_arc(cr, 4 + r, 4 + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);

  cairo_pattern_t* fill = cairo_pattern_create_linear(0, 0, 0, kHeight);
  cairo_pattern_add_color_stop_rgb(fill, 0, 0.16, 0.38, 0.78);
  cairo_pattern_add_color_stop_rgb(fill, 1, 0.05, 0.15, 0.40);
  cairo_set_source(cr, fill);
  cairo_fill_preserve(cr);
  cairo_pattern_destroy(fill);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.85);
  cairo_set_line_width(cr, 4);
  cairo_stroke(cr);
}

void waves(cairo_t* cr, double x, double y) {
  cairo_set_source_rgb(cr, 1.0, 0.62, 0.12);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_width(cr, 5);
  for (int i = 1; i <= 3; ++i) {
    cairo_new_path(cr);
    cairo_arc(cr, x, y, 11.0 * i, -kPi * 0.95, -kPi * 0.55);
    cairo_stroke(cr);
  }
  cairo_new_path(cr);
  cairo_arc(cr, x, y, 4.5, 0, 2 * kPi);
  cairo_fill(cr);
}

void quill(cairo_t* cr) {
  // The vane: two curves from the tip (lower left) to the top right.
  cairo_new_path(cr);
  cairo_move_to(cr, 38, 104);
  cairo_curve_to(cr, 44, 70, 70, 34, 100, 18);
  cairo_curve_to(cr, 96, 48, 76, 84, 38, 104);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.97, 0.97, 1.0);
  cairo_fill(cr);

  // The shaft, running past the vane to the nib.
  cairo_new_path(cr);
  cairo_move_to(cr, 98, 20);
  cairo_curve_to(cr, 74, 46, 52, 76, 32, 112);
  cairo_set_source_rgb(cr, 0.10, 0.22, 0.52);
  cairo_set_line_width(cr, 3);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_stroke(cr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  badge(cr);
  waves(cr, 34, 106);
  quill(cr);
  cairo_destroy(cr);
  cairo_status_t status = cairo_surface_write_to_png(surface, argv[1]);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "could not write %s: %s\n", argv[1], cairo_status_to_string(status));
    return 1;
  }
  return 0;
}

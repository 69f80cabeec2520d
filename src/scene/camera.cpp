// Cameras: the stored settings and the values derived from them (field of
// view, aperture, orthographic size, projection plane).
#include "builder.hpp"

namespace orvex::scene::detail {

namespace {

enum ApertureMode { APERTURE_HORIZONTAL_AND_VERTICAL, APERTURE_HORIZONTAL, APERTURE_VERTICAL, APERTURE_FOCAL_LENGTH };
enum GateFit { GATE_NONE, GATE_VERTICAL, GATE_HORIZONTAL, GATE_FILL, GATE_OVERSCAN, GATE_STRETCH };
enum AspectMode { ASPECT_WINDOW_SIZE, ASPECT_FIXED_RATIO, ASPECT_FIXED_RESOLUTION, ASPECT_FIXED_WIDTH, ASPECT_FIXED_HEIGHT };

constexpr double kPi = 3.14159265358979323846;
// FBX's own inch-per-millimetre factor (rounded), which fields of view depend on.
constexpr double kInchesPerMillimetre = 0.0393700787;

double tan_half_degrees(double degrees) { return std::tan(degrees * (kPi / 180.0) * 0.5); }
double degrees_of_tan_half(double t) { return 2.0 * std::atan(t) * (180.0 / kPi); }

}  // namespace

// Reads the camera's properties, falling back to the defaults written here, then derives the
// values in order: resolution and aspect, then the aperture and orthographic size from the gate
// fit, then field-of-view tangents from the aperture mode. Later steps use the earlier results.
void Builder::fill_camera(rec::Camera* camera) {
    const rec::Props& p = camera->element.props;
    camera->projection_mode = static_cast<rec::Enum>(prop_int(p, "CameraProjectionType", 0));
    // A missing AspectRatioMode falls back to ResolutionMode, and then to the window-size mode.
    int64_t aspect_mode = prop_int(p, "AspectRatioMode", prop_int(p, "ResolutionMode", ASPECT_WINDOW_SIZE));
    camera->aspect_mode = static_cast<rec::Enum>(aspect_mode);
    camera->aperture_mode = static_cast<rec::Enum>(prop_int(p, "ApertureMode", APERTURE_VERTICAL));
    camera->gate_fit = static_cast<rec::Enum>(prop_int(p, "GateFit", GATE_NONE));
    camera->aperture_format = static_cast<rec::Enum>(prop_int(p, "ApertureFormat", 0));
    camera->near_plane = prop_real(p, "NearPlane", 10.0);
    camera->far_plane = prop_real(p, "FarPlane", 4000.0);

    // 6.x spells the resolution AspectW / AspectH.
    double width = prop_real(p, "AspectWidth", prop_real(p, "AspectW", 0.0));
    double height = prop_real(p, "AspectHeight", prop_real(p, "AspectH", 0.0));
    // The negated tests also treat NaN as missing. If only one side is given, it is copied to the
    // other, so AspectHeight 480 with no width gives 480 x 480.
    if (!(width > 0.0) && !(height > 0.0)) width = height = 1.0;
    else if (!(width > 0.0)) width = height;
    else if (!(height > 0.0)) height = width;
    // Fixed width / height: the other value is a ratio, not pixels.
    if (aspect_mode == ASPECT_FIXED_WIDTH) height = width * height;
    // For example, in fixed-width mode, width 1920 with a height ratio of 0.5 gives a height of
    // 960.
    if (aspect_mode == ASPECT_FIXED_HEIGHT) width = height * width;
    camera->resolution = {width, height};
    camera->resolution_is_pixels = aspect_mode == ASPECT_FIXED_RESOLUTION || aspect_mode == ASPECT_FIXED_WIDTH ||
                                   aspect_mode == ASPECT_FIXED_HEIGHT;
    // The fallbacks above leave both sides positive, so this division is defined.
    double aspect = width / height;
    camera->aspect_ratio = aspect;

    double focal_length = prop_real(p, "FocalLength", 35.0);
    double squeeze = prop_real(p, "FilmSqueezeRatio", 1.0);
    rec::Vec2 film{prop_real(p, "FilmWidth", 0.816), prop_real(p, "FilmHeight", 0.612)};
    camera->focal_length_mm = focal_length;
    camera->squeeze_ratio = squeeze;
    camera->film_size_inch = film;
    double film_width = film.x * squeeze;  // the squeezed film covers this much width
    // A zero film height gives a film aspect of 1 rather than dividing by zero.
    double film_aspect = film.y != 0.0 ? film_width / film.y : 1.0;

    double extent = 30.0 * prop_real(p, "OrthoZoom", 1.0);
    camera->orthographic_extent = extent;

    // Gate fit decides which film dimension the render aspect keeps.
    int64_t fit = camera->gate_fit;
    // Fill and overscan become horizontal or vertical by comparing the aspects. With a 16:9 render
    // on a 0.816 x 0.612 film (aspect 1.333), fill picks horizontal, giving an aperture of 0.816 x
    // 0.459.
    if (fit == GATE_FILL) fit = aspect > film_aspect ? GATE_HORIZONTAL : GATE_VERTICAL;
    if (fit == GATE_OVERSCAN) fit = aspect < film_aspect ? GATE_HORIZONTAL : GATE_VERTICAL;
    // With no gate fit or with stretch, the full squeezed film is kept.
    rec::Vec2 aperture{film_width, film.y};
    rec::Vec2 ortho{extent, extent};
    if (fit == GATE_VERTICAL) {
        aperture = {film.y * aspect, film.y};
        ortho = {extent * aspect, extent};
    } else if (fit == GATE_HORIZONTAL) {
        aperture = {film_width, film_width / aspect};
        ortho = {extent, extent / aspect};
    }
    camera->aperture_size_inch = aperture;
    camera->orthographic_size = ortho;

    rec::Vec2 tangent{};
    // The default branch handles the focal-length mode and any value outside the enum.
    switch (camera->aperture_mode) {
    case APERTURE_HORIZONTAL_AND_VERTICAL:
        tangent = {tan_half_degrees(prop_real(p, "FieldOfViewX", 90.0)),
                   tan_half_degrees(prop_real(p, "FieldOfViewY", 90.0))};
        break;
    case APERTURE_HORIZONTAL:
        tangent.x = tan_half_degrees(prop_real(p, "FieldOfView", 90.0));
        tangent.y = tangent.x / aspect;
        break;
    case APERTURE_VERTICAL:
        tangent.y = tan_half_degrees(prop_real(p, "FieldOfView", 90.0));
        // At 90 degrees the vertical tangent is 1, so the horizontal tangent equals the aspect.
        tangent.x = tangent.y * aspect;
        break;
    default:  // focal length
        double focal_inch = focal_length * kInchesPerMillimetre;
        // For example, 35 mm is 1.378 inches; half of a 0.816 aperture gives a tangent of 0.296,
        // which is about 33 degrees.
        tangent = {aperture.x * 0.5 / focal_inch, aperture.y * 0.5 / focal_inch};
        break;
    }
    camera->field_of_view_tan = tangent;
    camera->field_of_view_deg = {degrees_of_tan_half(tangent.x), degrees_of_tan_half(tangent.y)};
    // Projection mode 1 takes the orthographic size; any other mode takes the field-of-view
    // tangents.
    camera->projection_plane = camera->projection_mode == 1 ? ortho : tangent;
}

}  // namespace orvex::scene::detail

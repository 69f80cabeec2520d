"""Lights, materials and textures on generated files: which property names
count, the physically based view of each material kind, textures behind
wrapper maps, and embedded images."""

import math

import pytest

import orvex
from materials.shading_scenes import color, color4, flag, light, material, number, texture, video
from scene.fbx_scenes import P, Doc

FORMS = ["binary", "ascii"]


def load(doc: Doc, form: str = "binary"):
    return orvex.load_bytes(doc.write(form))


# ---------------------------------------------------------------------------
# Lights


@pytest.mark.parametrize("props, template, inner, outer", [
    ({}, {}, 0.0, 0.0),
    ({"HotSpot": 10.0}, {}, 10.0, 0.0),
    ({"HotSpot": 10.0, "InnerAngle": 20.0}, {}, 20.0, 0.0),
    ({"Cone angle": 30.0}, {}, 0.0, 30.0),
    ({"Cone angle": 30.0, "ConeAngle": 40.0}, {}, 0.0, 40.0),
    ({"Cone angle": 30.0, "ConeAngle": 40.0, "OuterAngle": 50.0}, {}, 0.0, 50.0),
    # The light's own value, even under an old name, before its template's.
    ({"Cone angle": 30.0}, {"OuterAngle": 70.0, "InnerAngle": 5.0}, 5.0, 30.0),
], ids=["none", "hotspot", "inner-wins", "cone-angle", "coneangle-wins", "outer-wins", "own-before-template"])
def test_light_angle_names(props, template, inner, outer):
    doc = Doc()
    if template:
        doc.template("NodeAttribute", "FbxLight", template)
    light(doc, "spot", {"LightType": 2, **props})
    with load(doc) as scene:
        (spot,) = scene.lights
        assert (spot.inner_angle, spot.outer_angle) == (inner, outer)


@pytest.mark.parametrize("form", FORMS)
def test_light_values(form):
    doc = Doc()
    light(doc, "key", [P("LightType", "enum", 3, flags=""), color("Color", 1, 0.5, 0.25), number("Intensity", 250),
                       P("DecayType", "enum", 2, flags=""), flag("CastLight", False), flag("CastShadows", False)])
    light(doc, "old", [flag("CastLightOnObject", False)])
    light(doc, "plain", {})
    with load(doc, form) as scene:
        key, old, plain = scene.lights
        assert (key.light_type, key.color, key.intensity, key.decay) == (3, (1.0, 0.5, 0.25), 2.5, 2)
        assert (key.cast_light, key.cast_shadows) == (False, False)
        assert (old.cast_light, old.cast_shadows) == (False, True)
        assert (plain.light_type, plain.color, plain.intensity, plain.decay) == (0, (1.0, 1.0, 1.0), 1.0, 0)
        assert scene.warnings == []


def test_light_enumerations_out_of_range_read_as_zero_with_a_warning():
    doc = Doc()
    light(doc, "odd", [P("LightType", "enum", 9, flags=""), P("DecayType", "enum", -1, flags="")])
    with load(doc) as scene:
        (odd,) = scene.lights
        assert (odd.light_type, odd.decay) == (0, 0)
        assert len(scene.warnings) == 2 and all("light 'odd'" in w for w in scene.warnings)


# ---------------------------------------------------------------------------
# Materials: the classic properties


def test_phong_values():
    doc = Doc()
    material(doc, "phong", [color("DiffuseColor", 0.5, 0.25, 1), number("DiffuseFactor", 0.5),
                            number("ShininessExponent", 18), color("EmissiveColor", 1, 0.5, 0),
                            number("EmissiveFactor", 2), color("TransparentColor", 1, 1, 1),
                            number("TransparencyFactor", 0.25)])
    material(doc, "blender", [number("TransparencyFactor", 0.9), number("Opacity", 0.4)])
    material(doc, "empty")
    with load(doc) as scene:
        phong, blender, empty = scene.materials
        assert phong.shading_model == "phong"
        assert phong.diffuse_color == (0.5, 0.25, 1.0)
        assert phong.base_color == pytest.approx((0.25, 0.125, 0.5, 0.75))
        assert phong.roughness == pytest.approx(math.sqrt(2 / 20))
        assert (phong.metallic, phong.opacity) == (0.0, 0.75)
        assert phong.emission_color == (2.0, 1.0, 0.0)
        assert blender.opacity == 0.4  # Opacity, where written, is the opacity
        # Nothing set: no diffuse colour, FBX's default grey, fully rough, opaque.
        assert empty.diffuse_color is None
        assert (empty.shading_model, empty.roughness, empty.base_color) == ("lambert", 1.0, (0.2, 0.2, 0.2, 1.0))
        assert empty.textures == [] and empty.base_color_texture is None


def test_classic_textures_in_connection_order():
    doc = Doc()
    mat = material(doc, "m", [color("DiffuseColor", 0.5, 0.5, 0.5), number("DiffuseFactor", 0.8),
                              color("EmissiveColor", 1, 1, 1)])
    glow, diffuse, bump, normal = (texture(doc, n, f"/maps/{n}.png") for n in ("glow", "diffuse", "bump", "normal"))
    for tex, prop in [(glow, "EmissiveColor"), (diffuse, "DiffuseColor"), (bump, "Bump"), (normal, "NormalMap")]:
        doc.connect(tex, mat, prop)
    with load(doc) as scene:
        (m,) = scene.materials
        assert [(prop, t.name) for prop, t in m.textures] == [
            ("EmissiveColor", "glow"), ("DiffuseColor", "diffuse"), ("Bump", "bump"), ("NormalMap", "normal")]
        assert (m.base_color_texture.name, m.emission_texture.name, m.normal_texture.name) == \
            ("diffuse", "glow", "normal")  # a normal map before a bump map
        # A texture replaces the colour it is on: the factor alone multiplies it.
        assert m.base_color == pytest.approx((0.8, 0.8, 0.8, 1.0))
        assert m.diffuse_color == (0.5, 0.5, 0.5)


# ---------------------------------------------------------------------------
# Materials: the physically based kinds exporters write


def max_output_wrapper(doc: Doc, name: str, source: int, output: int = 0) -> int:
    wrapper = texture(doc, name, props=[P("3dsMax|MaxTexture", "KString", "MULTIOUTPUT_TO_OSLMap", flags=""),
                                        P("3dsMax|parameters|outputChannelIndex", "Integer", output)])
    doc.connect(source, wrapper, "3dsMax|parameters|sourceMap")
    return wrapper


def test_stingray_pbs():
    doc = Doc()
    mat = material(doc, "stingray", [P("Maya|base_color", "Vector3D", 0.1, 0.2, 0.3), number("Maya|metallic", 0.7),
                                     number("Maya|roughness", 0.3), P("Maya|emissive", "Vector3D", 1.0, 0.0, 0.0),
                                     number("Maya|emissive_intensity", 2), number("Maya|use_color_map", 1),
                                     number("Maya|use_normal_map", 0), number("Maya|use_roughness_map", 1),
                                     P("Maya|TEX_color_map", "Reference")])
    albedo, normal, rough = (texture(doc, n, f"{n}.png") for n in ("albedo", "normal", "rough"))
    doc.connect(albedo, mat, "Maya|TEX_color_map")
    doc.connect(normal, mat, "Maya|TEX_normal_map")
    doc.connect(rough, mat, "Maya|TEX_roughness_map")
    with load(doc) as scene:
        (m,) = scene.materials
        assert m.shading_model == "stingray_pbs"
        assert (m.metallic, m.roughness, m.emission_color) == (0.7, 0.3, (2.0, 0.0, 0.0))
        assert m.base_color == (1.0, 1.0, 1.0, 1.0)  # textured: the map's colour
        assert (m.base_color_texture.name, m.roughness_texture.name) == ("albedo", "rough")
        assert m.normal_texture is None  # switched off by Maya|use_normal_map
        assert m.diffuse_color is None


def test_max_physical_material():
    doc = Doc()
    physical = [color4("3dsMax|Parameters|base_color", 0.5, 0.5, 0.5, 1), number("3dsMax|Parameters|base_weight", 0.5),
                number("3dsMax|Parameters|metalness", 1), number("3dsMax|Parameters|roughness", 0.2),
                flag("3dsMax|Parameters|roughness_inv", True), color4("3dsMax|Parameters|emit_color", 0, 1, 0, 1),
                number("3dsMax|Parameters|emission", 3), number("3dsMax|Parameters|transparency", 0.4),
                flag("3dsMax|Parameters|metalness_map_on", False), color("DiffuseColor", 0.5, 0.5, 0.5)]
    mat = material(doc, "physical", physical)
    bitmap = texture(doc, "bitmap", props=[P("3dsMax|MaxTexture", "KString", "OSLMap", flags=""),
                                           P("3dsMax|UberBitmap2|Filename", "KString", "C:\\maps\\albedo.png")])
    doc.connect(max_output_wrapper(doc, "wrapper", bitmap), mat, "3dsMax|Parameters|base_color_map")
    # A normal bump map (no file of its own) over the normal image.
    bump = texture(doc, "normal bump")
    doc.connect(texture(doc, "normal image", "normal.png"), bump, "3dsMax|Parameters|normal_map")
    doc.connect(bump, mat, "3dsMax|Parameters|bump_map")
    doc.connect(texture(doc, "metal", "metal.png"), mat, "3dsMax|Parameters|metalness_map")
    with load(doc) as scene:
        (m,) = scene.materials
        assert m.shading_model == "max_physical"
        assert m.base_color == pytest.approx((0.5, 0.5, 0.5, 0.6))
        assert (m.metallic, m.roughness, m.opacity) == pytest.approx((1.0, 0.8, 0.6))
        assert m.emission_color == (0.0, 3.0, 0.0)
        # The wrapper that picks the bitmap's first output stands for the bitmap.
        assert [(p, t.name) for p, t in m.textures][0] == ("3dsMax|Parameters|base_color_map", "bitmap")
        assert m.base_color_texture.absolute_filename == "C:\\maps\\albedo.png"
        assert m.normal_texture.name == "normal image"
        assert m.metallic_texture is None  # metalness_map_on is off


def test_output_wrapper_of_a_shared_map_or_another_output_stays():
    doc = Doc()
    mat = material(doc, "m", [number("3dsMax|Parameters|base_weight", 1)])
    bitmap = texture(doc, "bitmap", "a.png")
    doc.connect(max_output_wrapper(doc, "first", bitmap), mat, "3dsMax|Parameters|base_color_map")
    doc.connect(max_output_wrapper(doc, "second", bitmap), mat, "3dsMax|Parameters|roughness_map")
    other = texture(doc, "other", "b.png")
    doc.connect(max_output_wrapper(doc, "channel 2", other, output=2), mat, "3dsMax|Parameters|emit_color_map")
    with load(doc) as scene:
        (m,) = scene.materials
        assert [t.name for _, t in m.textures] == ["first", "second", "channel 2"]
        # The physically based view still reaches the images beneath.
        assert (m.base_color_texture.name, m.roughness_texture.name, m.emission_texture.name) == \
            ("bitmap", "bitmap", "other")


def test_arnold_standard_surface():
    doc = Doc()
    material(doc, "max", [number("3dsMax|Parameters|base", 0.5), color4("3dsMax|Parameters|base_color", 1, 0, 0, 1),
                          number("3dsMax|Parameters|metalness", 0.5),
                          number("3dsMax|Parameters|specular_roughness", 0.25),
                          number("3dsMax|Parameters|emission", 1), color4("3dsMax|Parameters|emission_color", 1, 1, 0, 1),
                          color4("3dsMax|Parameters|opacity", 0.5, 0.5, 0.5, 1)])
    material(doc, "maya", [number("Maya|base", 1), color("Maya|baseColor", 0, 0, 1),
                           number("Maya|specularRoughness", 0.6), number("Maya|metalness", 0)])
    with load(doc) as scene:
        max_, maya = scene.materials
        assert (max_.shading_model, maya.shading_model) == ("arnold_standard_surface",) * 2
        assert max_.base_color == (0.5, 0.0, 0.0, 0.5)
        assert (max_.metallic, max_.roughness, max_.emission_color) == (0.5, 0.25, (1.0, 1.0, 0.0))
        assert (maya.base_color, maya.roughness) == ((0.0, 0.0, 1.0, 1.0), 0.6)


def test_values_out_of_range_are_clamped():
    doc = Doc()
    material(doc, "m", [number("Maya|roughness", 7), number("Maya|metallic", -1), number("Maya|opacity", float("nan")),
                        P("Maya|TEX_color_map", "Reference")])
    with load(doc) as scene:
        (m,) = scene.materials
        assert (m.roughness, m.metallic, m.opacity) == (1.0, 0.0, 1.0)


# ---------------------------------------------------------------------------
# Textures


@pytest.mark.parametrize("form", FORMS)
def test_texture_files_uv_sets_and_embedded_content(form):
    png = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4
    doc = Doc()
    mat = material(doc, "m")
    own = texture(doc, "own", "C:/maps/wood.png", "maps\\wood.png", {"UVSet": "map2"})
    shared = texture(doc, "shared", "C:/maps/wood.png", "maps\\wood.png", {"UVSet": "default"})
    bare = texture(doc, "bare")
    doc.connect(video(doc, "wood", "C:/maps/wood.png", png), own)
    doc.connect(video(doc, "wood again", "C:/maps/wood.png"), shared)  # no content: the other video's
    for tex in (own, shared, bare):
        doc.connect(tex, mat, "DiffuseColor")
    with load(doc, form) as scene:
        own_t, shared_t, bare_t = scene.textures
        assert (own_t.absolute_filename, own_t.relative_filename, own_t.filename) == \
            ("C:/maps/wood.png", "maps\\wood.png", "maps/wood.png")
        assert (own_t.uv_set, shared_t.uv_set, bare_t.uv_set) == ("map2", "", "")
        assert own_t.content == png and shared_t.content == png
        assert bare_t.content is None and bare_t.filename == ""
        # A texture without a file is skipped for the image of the view.
        assert scene.materials[0].base_color_texture.name == "own"

import os
import subprocess
import warnings

import numpy as np
import pytest

import veltrane
from conftest import noise, process
from veltrane import _modes


def pixel(first, second, mode, opacity, **options):
    a = np.array([[first]], np.uint8)
    b = np.array([[second]], np.uint8)
    return veltrane.blend(a, b, mode, opacity, **options)[0, 0].tolist()


@pytest.mark.parametrize("first, second, opacity, want", [
    (128, 64, 100, 32),
    (128, 64, 50, 80),
    (128, 64, 25, 104),
    (128, 64, 0, 128),
    (128, 64, 150, 0),    # unclamped opacity, clamped byte
    (128, 64, -50, 175),
    (150, 200, 100, 117),  # truncated, not rounded
    (150, 200, 50, 133),
])
def test_multiply_worked_values(first, second, opacity, want):
    assert pixel([first] * 3, [second] * 3, "Multiply", opacity) == [want] * 3


def test_red_is_the_plugins_byte_2():
    # Overlay tests red (byte 2 of the plug-in's pixel) by b < 0.5, green and blue by a + b < 1:
    # with a = 0.8 and b = 0.4 the two rules differ, so a swapped channel order shows.
    got = pixel([204, 204, 204], [102, 102, 102], "Overlay", 100)
    assert got[0] != got[1] == got[2]
    first = np.array([[[204, 10, 30]]], np.uint8)
    second = np.array([[[102, 250, 60]]], np.uint8)
    assert (veltrane.blend(first, second, "Overlay") == process(first, second, 11, 100)).all()


@pytest.mark.parametrize("first_channels, second_channels", [(3, 3), (4, 3), (3, 4), (4, 4)])
@pytest.mark.parametrize("threads", [1, 3])
def test_every_mode_as_process_gives_it(first_channels, second_channels, threads, small_strips):
    # 13 x 11 pixels in strips of 7: strip borders fall inside rows, on every thread.
    first = noise((11, 13, first_channels), 1)
    second = noise((11, 13, second_channels), 2)
    if second_channels == 4:
        second[..., 3] = 255
    for mode in range(28):
        for opacity in (100, 37.5, 0):
            got = veltrane.blend(first, second, mode, opacity, threads=threads)
            assert got.shape == first.shape
            want = process(first, second, mode, opacity)
            assert (got == want).all(), (veltrane.modes()[mode], opacity)


def test_large_image_over_threads():
    first, second = noise((700, 301, 3), 3), noise((700, 301, 4), 4)
    second[..., 3] = 255
    want = process(first, second, 14, 60)
    for threads in (1, 2, 5):
        assert (veltrane.blend(first, second, "SoftLight", 60, threads=threads) == want).all()


def test_callers_on_many_threads(small_strips):
    # Each caller's strips share the pool and each thread's scratch memory with the others'.
    from concurrent.futures import ThreadPoolExecutor
    jobs = [(noise((31, 17, 3 + k % 2), 30 + k), noise((31, 17, 4), 60 + k), k % 28)
            for k in range(12)]
    for _, second, _ in jobs[::2]:
        second[..., 3] = 255
    want = [veltrane.blend(f, s, mode, 70, threads=1) for f, s, mode in jobs]
    with ThreadPoolExecutor(4) as callers:
        got = list(callers.map(lambda job: veltrane.blend(*job, 70, threads=3), jobs))
    for k in range(len(jobs)):
        assert (got[k] == want[k]).all(), k


def forked_blend(queue):
    first, second = noise((300, 300, 3), 40), noise((300, 300, 3), 41)
    queue.put(veltrane.blend(first, second, "Screen", threads=2).tobytes())


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork here")
def test_a_forked_child_after_the_pool_ran():
    # The parent's pool threads do not exist in a child made by fork; the child must not wait
    # for them.
    import multiprocessing
    first, second = noise((300, 300, 3), 40), noise((300, 300, 3), 41)
    want = veltrane.blend(first, second, "Screen", threads=2).tobytes()
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    child = context.Process(target=forked_blend, args=(queue,))
    child.start()
    try:
        assert queue.get(timeout=30) == want
    finally:
        child.join(10)
        if child.is_alive():
            child.kill()


def test_arrays_of_any_layout():
    base = noise((20, 30, 4), 5)
    second = noise((20, 30, 3), 6)
    views = [base[:, ::2, :3], base[::-1], base[:, :, [2, 1, 0, 3]], np.asfortranarray(base)]
    for view in views:
        want = process(np.ascontiguousarray(view), second[:, :view.shape[1]], 10, 80)
        assert (veltrane.blend(view, second[:, :view.shape[1]], "Screen", 80) == want).all()


def test_inputs_untouched_and_empty_images():
    first, second = noise((5, 6, 4), 7), noise((5, 6, 4), 8)
    kept = first.copy(), second.copy()
    out = veltrane.blend(first, second, "Add", ignore_alpha=True)
    assert out is not first and (first == kept[0]).all() and (second == kept[1]).all()
    for shape in [(0, 6, 3), (5, 0, 4)]:
        assert veltrane.blend(np.zeros(shape, np.uint8), np.zeros(shape, np.uint8),
                              "Add").shape == shape


@pytest.mark.parametrize("layout", ["every alpha", "mostly clear or opaque"])
def test_second_alpha_masks_the_effect(layout, small_strips):
    # Each pixel composited at opacity * alpha / 255; alpha 0 keeps FIRST, even where the mode's
    # result is infinite. Strips mostly of alphas between, and strips mostly of 0 and 255 with a
    # few between (a mask with soft edges), take different ways.
    i = np.arange(256)
    alphas = i if layout == "every alpha" else np.where(i % 4 == 0, i // 4 * 7 % 254 + 1,
                                                        np.where(i % 3 == 0, 0, 255))
    first = noise((16, 16, 4), 9)
    second = noise((16, 16, 4), 10)
    second[..., 3] = alphas.reshape(16, 16)
    first[0, :2, :3], second[0, :2, :3] = 255, 64  # Dodge: b / (1 - a) infinite
    for mode, opacity in (("Dodge", 100), ("SoftLight", 70), ("Multiply", 150)):
        got = veltrane.blend(first, second, mode, opacity, threads=2)
        index = _modes.resolve(mode, veltrane.modes())
        for y, x in np.ndindex(16, 16):
            a = int(second[y, x, 3])
            f, s = first[y:y + 1, x:x + 1], second[y:y + 1, x:x + 1]
            want = f if a == 0 else process(f, s, index, opacity * a / 255)
            assert got[y, x].tolist() == want[0, 0].tolist(), (mode, a)
        ignored = veltrane.blend(first, second, mode, opacity, ignore_alpha=True)
        assert (ignored == process(first, second, index, opacity)).all()


def test_opaque_second_is_as_without_alpha():
    first, second = noise((9, 8, 3), 11), noise((9, 8, 4), 12)
    second[..., 3] = 255
    for opacity in (100, 33.3, 12.7):  # 33.3 * 255 / 255 is not 33.3 in double precision
        assert (veltrane.blend(first, second, "Heat", opacity) ==
                veltrane.blend(first, second[..., :3], "Heat", opacity)).all()


@pytest.mark.parametrize("text, index", [
    ("Dark", 0), ("grainmerge", 27), ("PS Softlight", 13), ("ps-softlight", 13),
    ("andys softlight", 17), ("Andy's Softlight", 17), ("27", 27), ("0", 0), (4, 4),
    (np.int64(12), 12),
])
def test_mode_by_name_or_index(text, index):
    assert _modes.resolve(text, veltrane.modes()) == index


@pytest.mark.parametrize("mode, error, words", [
    ("softlite", ValueError, ['did you mean "SoftLight"']),
    ("soft", ValueError, ['did you mean "SoftDodge", "SoftBurn", "PS Softlight" or "SoftLight"?']),
    ("xyzzy", ValueError, ['unknown mode "xyzzy"; veltrane.modes() lists']),
    ("", ValueError, ['unknown mode ""']),
    (28, ValueError, ["outside 0-27"]),
    (-1, ValueError, ["outside 0-27"]),
    ("28", ValueError, ["mode index 28 is outside 0-27"]),
    (4.0, TypeError, ["name or an index"]),
    (True, TypeError, ["bool"]),
    (None, TypeError, ["NoneType"]),
])
def test_bad_modes(mode, error, words):
    image = np.zeros((1, 1, 3), np.uint8)
    with pytest.raises(error) as raised:
        veltrane.blend(image, image, mode)
    for word in words:
        assert word in str(raised.value)


def test_modes():
    names = veltrane.modes()
    assert len(names) == 28
    assert names[0] == "Dark" and names[13] == "PS Softlight" and names[27] == "GrainMerge"


@pytest.mark.parametrize("first, second, error, words", [
    (np.zeros((2, 2, 3), np.float32), None, TypeError, ["uint8", "float32"]),
    (None, np.zeros((2, 2, 3), np.uint16), TypeError, ["second", "uint16"]),
    (np.zeros((2, 2), np.uint8), None, ValueError, ["(2, 2)"]),
    (np.zeros((2, 2, 2), np.uint8), None, ValueError, ["(height, width, 3)"]),
    (np.zeros((2, 2, 5), np.uint8), None, ValueError, ["(2, 2, 5)"]),
    (np.zeros((1, 2, 2, 3), np.uint8), None, ValueError, ["(1, 2, 2, 3)"]),
    (None, np.zeros((2, 3, 3), np.uint8), ValueError, ["2 x 2 pixels", "3 x 2", "same size"]),
])
def test_bad_images(first, second, error, words):
    good = np.zeros((2, 2, 3), np.uint8)
    with pytest.raises(error) as raised:
        veltrane.blend(good if first is None else first, good if second is None else second, 0)
    for word in words:
        assert word in str(raised.value)


@pytest.mark.parametrize("options, error", [
    ({"opacity": float("nan")}, ValueError),
    ({"opacity": float("inf")}, ValueError),
    ({"opacity": "50"}, TypeError),
    ({"threads": -1}, ValueError),
    ({"threads": 2000}, ValueError),
    ({"threads": 1.5}, TypeError),
])
def test_bad_options(options, error):
    image = np.zeros((1, 1, 3), np.uint8)
    with pytest.raises(error):
        veltrane.blend(image, image, 0, **options)


def test_opacity_of_a_fraction_warns():
    image = np.zeros((1, 1, 3), np.uint8)
    with pytest.warns(UserWarning, match="in percent"):
        veltrane.blend(image, image, 0, 0.5)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        veltrane.blend(image, image, 0, 1)
        veltrane.blend(image, image, 0, 0)


def test_plugin_paths(tmp_path):
    image = np.full((1, 1, 3), 100, np.uint8)
    with pytest.raises(FileNotFoundError, match="no such plug-in"):
        veltrane.blend(image, image, 0, plugin=tmp_path / "missing.so")
    text = tmp_path / "text.so"
    text.write_text("not a library")
    with pytest.raises(OSError, match="cannot load"):
        veltrane.blend(image, image, 0, plugin=text)
    stranger = "/lib/x86_64-linux-gnu/libz.so.1"  # a library, but not of this interface
    if os.path.exists(stranger):
        with pytest.raises(OSError, match="not a plug-in"):
            veltrane.blend(image, image, 0, plugin=stranger)
    # Another path to the same library: the same plug-in, the same bytes.
    copy = tmp_path / "copy.so"
    copy.symlink_to(veltrane._plugin.default_plugin_path())
    assert veltrane.modes(plugin=copy) == veltrane.modes()
    assert pixel([1, 2, 3], [4, 5, 6], "Add", 100, plugin=str(copy)) == [5, 7, 9]


def read_png(path):
    from PIL import Image
    with Image.open(path) as image:
        return np.asarray(image.convert("RGBA" if "A" in image.mode else "RGB"))


def write_png(path, pixels):
    from PIL import Image
    Image.fromarray(pixels).save(path)


COMMAND = os.environ.get("VELTRANE_COMMAND")


@pytest.mark.skipif(not COMMAND, reason="VELTRANE_COMMAND names no veltrane program to compare")
@pytest.mark.parametrize("first_channels, second_channels", [(3, 3), (4, 3), (3, 4)])
def test_the_commands_bytes(tmp_path, first_channels, second_channels):
    pytest.importorskip("PIL")
    first = noise((67, 45, first_channels), 20)
    second = noise((67, 45, second_channels), 21)
    if second_channels == 4:
        second[..., 3] = 255  # opaque: the same with or without masking by alpha
    write_png(tmp_path / "a.png", first)
    write_png(tmp_path / "b.png", second)
    for mode, opacity in (("Overlay", "100"), ("PS Softlight", "45.5"), ("Divide", "130")):
        out = tmp_path / "out.png"
        subprocess.run([COMMAND, "blend", tmp_path / "a.png", tmp_path / "b.png", "-o", out,
                        "--mode", mode, "--opacity", opacity, "-q"], check=True)
        written = read_png(out)
        got = veltrane.blend(first, second, mode, float(opacity))
        assert (written[..., :3] == got[..., :3]).all(), mode
        if first_channels == 4:
            assert (written == got).all(), mode

"""Ctrl-C and progress during long work. The SIGINT is sent from the work's
own progress callback, so it always comes while the work runs, however fast
or slow the machine; the note on the KeyboardInterrupt says the work saw the
cancel and stopped early instead of running to its end."""
import os
import signal
import threading

import numpy as np
import pytest

import quarvel


@pytest.fixture(scope="module")
def prepared():
    f = quarvel.generate(resolution=512, seed1=9)
    return dict(fracture=f, map512=np.array(f.aperture), map256=np.array(f.aperture[:256, :256]))


def interrupt_once():
    """A progress callback that sends Ctrl-C to the main thread the first time it is called."""
    sent = []

    def callback(fraction):
        if not sent:
            sent.append(fraction)
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    return callback


# name: (long work given a progress callback, the note of its KeyboardInterrupt)
OPERATIONS = {
    "generate": (lambda p, folder, cb: quarvel.generate(method="vesk", resolution=1024, progress=cb),
                 "quarvel.generate: the run was cancelled."),
    "analyse": (lambda p, folder, cb: quarvel.analyse(p["fracture"], flow=True, progress=cb),
                "quarvel.analyse: the analysis was cancelled."),
    "flow": (lambda p, folder, cb: quarvel.flow(p["map512"], progress=cb), "quarvel.flow: the solve was cancelled."),
    "closure": (lambda p, folder, cb: quarvel.closure(p["map256"], [0, 10, 20], progress=cb),
                "quarvel.closure: the solve was cancelled."),
    "transport": (lambda p, folder, cb: quarvel.transport(p["map256"], particles=200000, progress=cb),
                  "quarvel.transport: the particle tracking was cancelled."),
    "save": (lambda p, folder, cb: p["fracture"].save(folder / "f", "frt,fre,xyz", progress=cb),
             "Fracture.save: cancelled; no file was replaced."),
}


@pytest.mark.parametrize("name", OPERATIONS)
def test_ctrl_c_cancels_the_work(prepared, tmp_path, name):
    work, note = OPERATIONS[name]
    with pytest.raises(KeyboardInterrupt) as raised:
        work(prepared, tmp_path, interrupt_once())
    assert getattr(raised.value, "__notes__", None) == [note]
    assert os.listdir(tmp_path) == []  # a cancelled save leaves neither targets nor temporaries
    # Nothing stays cancelled.
    assert quarvel.generate().parameters["mean_aperture"] == quarvel.generate().parameters["mean_aperture"]


@pytest.mark.parametrize("name", OPERATIONS)
def test_progress_rises_and_an_exception_from_it_stops_the_work(prepared, tmp_path, name):
    work, _ = OPERATIONS[name]
    seen = []
    work(prepared, tmp_path, seen.append)
    assert seen, "called during the work"
    assert seen == sorted(seen) and 0 <= seen[0] and seen[-1] <= 1

    def refuse(fraction):
        raise ValueError("stop here")

    (tmp_path / "again").mkdir()
    with pytest.raises(ValueError, match="stop here"):
        work(prepared, tmp_path / "again", refuse)
    assert os.listdir(tmp_path / "again") == []


# A handler that raises nothing runs while the work goes on, and the result
# is what it is undisturbed; the program's own wakeup descriptor (as asyncio
# has one) still gets the signal number.
@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGUSR1])
def test_a_signal_whose_handler_raises_nothing_leaves_the_result_as_it_was(prepared, number):
    calls = []
    previous_handler = signal.signal(number, lambda n, frame: calls.append(n))
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    previous_fd = signal.set_wakeup_fd(write_end)
    sent = []

    def send(fraction):
        if not sent:
            sent.append(fraction)
            signal.pthread_kill(threading.main_thread().ident, number)

    try:
        undisturbed = quarvel.flow(prepared["map512"], compute_y=False)
        disturbed = quarvel.flow(prepared["map512"], compute_y=False, progress=send)
        assert signal.set_wakeup_fd(previous_fd) == write_end
        os.set_blocking(read_end, False)
        assert os.read(read_end, 16) == bytes([number])
    finally:
        signal.set_wakeup_fd(previous_fd)
        signal.signal(number, previous_handler)
        os.close(read_end)
        os.close(write_end)
    assert calls == [number]
    assert disturbed["hydraulic_aperture_x_mm"] == undisturbed["hydraulic_aperture_x_mm"]
    assert np.array_equal(disturbed["cell_flow_x"], undisturbed["cell_flow_x"])

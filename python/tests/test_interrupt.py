"""Ctrl-C during long work: a real SIGINT to the main thread while the work
runs. The timer that sends it is a Python thread, so it only gets to run when
the work has released the GIL; the note on the KeyboardInterrupt says the
work saw the cancel and stopped early instead of running to its end."""
import os
import signal
import threading

import numpy as np
import pytest

import quarvel


@pytest.fixture(scope="module")
def large():
    f = quarvel.generate(resolution=2048, seed1=9)
    # Prepared here: the interrupt is meant for the work alone. The analysis
    # and the save get a 4096 grid: at 2048 each is done in about 0.1 s, when
    # the interrupt comes. The flow solver starts here too: the first flow call
    # of a process starts it before its work, and on a busy machine that can
    # take longer than the interrupt's delay.
    quarvel.flow(np.ones((2, 2)))
    return dict(fracture=f, map2048=np.array(f.aperture), map1024=np.array(f.aperture[:1024, :1024]),
                map256=np.array(f.aperture[:256, :256]),
                fracture4096=quarvel.generate(resolution=4096, seed1=9))


# name: (work of several seconds, the note of its KeyboardInterrupt)
OPERATIONS = {
    "generate": (lambda large, folder: quarvel.generate(method="vesk", resolution=2048),
                 "quarvel.generate: the run was cancelled."),
    "analyse": (lambda large, folder: quarvel.analyse(large["fracture4096"]),
                "quarvel.analyse: the analysis was cancelled."),
    "flow": (lambda large, folder: quarvel.flow(large["map2048"]), "quarvel.flow: the solve was cancelled."),
    "closure": (lambda large, folder: quarvel.closure(large["map256"], list(range(0, 400, 10)), tolerance=1e-12,
                                                      compute_flow=False),
                "quarvel.closure: the solve was cancelled."),
    "save": (lambda large, folder: large["fracture4096"].save(folder / "f", "frt,fre,xyz"),
             "Fracture.save: cancelled; no file was replaced."),
}


@pytest.mark.parametrize("name", OPERATIONS)
def test_ctrl_c_cancels_the_work(large, tmp_path, name):
    work, note = OPERATIONS[name]
    timer = threading.Timer(0.1, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt) as raised:
            work(large, tmp_path)
    finally:
        timer.join()
    assert getattr(raised.value, "__notes__", None) == [note]
    assert os.listdir(tmp_path) == []  # a cancelled save leaves neither targets nor temporaries
    # Nothing stays cancelled.
    assert quarvel.generate().parameters["mean_aperture"] == quarvel.generate().parameters["mean_aperture"]



# SIGINT stops the work, which is done again when its handler raises nothing;
# other signals' handlers run when the work ends.
@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGUSR1])
def test_a_signal_whose_handler_raises_nothing_leaves_the_result_as_it_was(large, number):
    # A program with its own wakeup descriptor (as asyncio has) gets the signal
    # numbers that came during the call, and has its descriptor back after it.
    calls = []
    previous_handler = signal.signal(number, lambda n, frame: calls.append(n))
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    previous_fd = signal.set_wakeup_fd(write_end)
    try:
        undisturbed = quarvel.flow(large["map1024"], compute_y=False)
        timer = threading.Timer(0.1, signal.pthread_kill, (threading.main_thread().ident, number))
        timer.start()
        try:
            disturbed = quarvel.flow(large["map1024"], compute_y=False)
        finally:
            timer.join()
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

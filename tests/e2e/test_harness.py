"""The harness itself: whatever way a run ends, it leaves no driver, bus or app behind (an app
left running would hold port 48378 after the lock is released)."""

import os
import shutil
import tempfile

from harness import App, WebDriver, free_port, group_members, main


def test_a_failed_start_leaves_no_process(app: App):
    profile = tempfile.mkdtemp(prefix="vlm-e2e-broken-")
    broken = App.__new__(App)
    try:
        App.__init__(broken, os.path.join(profile, "no-such-program"), profile, app.screenshots,
                     app.display)
    except OSError:
        pass  # the session request times out: the driver waits for a browser that never comes
    else:
        raise AssertionError("a program that does not exist started")
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    assert broken.driver_proc.poll() is not None, "the driver outlived the failed start"
    assert not group_members(broken.driver_proc.pid), "the driver's processes outlived the start"


def test_a_failed_quit_still_stops_the_driver(app: App):
    # The request that ends the session fails (nothing answers there).
    app.driver = WebDriver(free_port())
    try:
        app.quit()
    except OSError:
        pass
    else:
        raise AssertionError("ending the session through a dead address succeeded")
    assert app.driver_proc.poll() is not None, "the driver outlived the failed quit"
    assert not group_members(app.driver_proc.pid), "the driver's processes outlived the quit"


if __name__ == "__main__":
    main(globals())

"""Fatal start-up errors: message on standard error, non-zero status, no window."""


def test_invalid_updater_settings_stop_start_up_before_any_window(desktop, workspace, app):
    app.start(name="orvia-desktop-bad-updater")
    status = app.wait_exit(30)
    assert status != 0
    out = app.output()
    assert "`updater`" in out
    assert "The configured updater endpoint must use a secure protocol like `https`." in out
    assert desktop.find_any_windows("Orvia Business Workspace") == []
    assert not [r for r in workspace.requests if r[1] == "/business"]

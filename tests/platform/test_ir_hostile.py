"""The graph-file writer's handling of the file it replaces."""

import os
import stat

import numpy as np
import pytest

from norlet import ir


GRAPH = ir.Graph(nodes={"fc": ir.Affine(weight=np.eye(3, dtype=np.float32))})


@pytest.mark.parametrize("umask", [0o022, 0o077])
def test_write_leaves_the_umask_to_the_kernel(tmp_path, monkeypatch, umask):
    set_umask = os.umask
    previous = set_umask(umask)
    try:
        def forbidden(mask):
            raise AssertionError("write changed the process umask")

        monkeypatch.setattr(os, "umask", forbidden)
        ir.write(GRAPH, tmp_path / "model.kzv")
    finally:
        monkeypatch.undo()
        set_umask(previous)
    assert stat.S_IMODE((tmp_path / "model.kzv").stat().st_mode) == 0o666 & ~umask


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o444])
def test_replacing_a_file_keeps_its_mode(tmp_path, mode):
    path = tmp_path / "model.kzv"
    path.write_bytes(b"old")
    path.chmod(mode)
    previous = os.umask(0o022)
    try:
        ir.write(GRAPH, path)
    finally:
        os.umask(previous)
    assert stat.S_IMODE(path.stat().st_mode) == mode
    np.testing.assert_array_equal(ir.read(path).nodes["fc"].weight, GRAPH.nodes["fc"].weight)


def test_new_file_is_synced_before_it_replaces_the_old_and_the_directory_after(tmp_path, monkeypatch):
    path = tmp_path / "model.kzv"
    path.write_bytes(b"old")
    events = []
    fsync, replace = os.fsync, os.replace

    def record_fsync(fd):
        info = os.fstat(fd)
        events.append(("fsync", (info.st_dev, info.st_ino), info.st_size))
        fsync(fd)

    def record_replace(src, dst):
        info = os.stat(src)
        events.append(("replace", (info.st_dev, info.st_ino), dst))
        replace(src, dst)

    monkeypatch.setattr(os, "fsync", record_fsync)
    monkeypatch.setattr(os, "replace", record_replace)
    ir.write(GRAPH, path)
    directory = os.stat(tmp_path)
    new = os.stat(path)
    assert events == [
        ("fsync", (new.st_dev, new.st_ino), new.st_size),
        ("replace", (new.st_dev, new.st_ino), os.fspath(path)),
        ("fsync", (directory.st_dev, directory.st_ino), directory.st_size),
    ]


def test_a_failed_sync_leaves_the_old_file_and_no_temporary(tmp_path, monkeypatch):
    path = tmp_path / "model.kzv"
    path.write_bytes(b"old")

    def failing_fsync(fd):
        raise OSError(5, "Input/output error")

    monkeypatch.setattr(os, "fsync", failing_fsync)
    with pytest.raises(OSError, match="Input/output"):
        ir.write(GRAPH, path)
    assert path.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["model.kzv"]

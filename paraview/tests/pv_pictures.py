"""What the picture checks of the ParaView tests share: the pixels of a screenshot.

The scripts find this module beside them (the ctest environment adds this folder to
PYTHONPATH, and a script's own folder is on its path)."""
import numpy as np

from vtkmodules.numpy_interface import dataset_adapter as dsa
from vtkmodules.vtkIOImage import vtkPNGReader


def pixels(png):
    """The RGB values of a PNG, one row per pixel."""
    r = vtkPNGReader()
    r.SetFileName(png)
    r.Update()
    p = dsa.WrapDataObject(r.GetOutput()).PointData[0].view(np.ndarray)
    return p.reshape(-1, p.shape[-1])[:, :3]

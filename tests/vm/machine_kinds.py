"""The kinds of machine the real-kernel tests boot, each a display adapter
with the firmware and kernel arguments that make the framebuffer a user of
such a machine gets, and the drivers the guest loads for it. A kind gives
machine.Machine its options; the drivers are loaded by the guest in the
order the kernel's modules.dep needs.

The framebuffers: a DRM driver's fbdev emulation (bochs, virtio-gpu,
cirrus), which copies to the screen only what it saw written; the BIOS's
VESA mode (vesafb), set by the kernel's vga= argument before it starts;
and UEFI firmware's (efifb), which the firmware sets up."""

import os

# The UEFI firmware for x86 PCs, from Debian's ovmf package: one image
# holding the code and its variables, which QEMU takes as the BIOS.
OVMF = ["/usr/share/ovmf/OVMF.fd", "/usr/share/qemu/OVMF.fd"]

# The PC's own input: the keyboard is built into the kernel, the PS/2 mouse
# and the event interface are modules.
PS2 = ["psmouse", "evdev"]
USB_TABLET = ["-device", "qemu-xhci,id=xhci", "-device", "usb-tablet,bus=xhci.0"]
USB_INPUT = ["xhci_pci", "usbhid", "hid_generic"]


class Kind:
    """One machine kind. params maps a module to the parameters it is loaded
    with; events is how many event devices the guest waits for."""

    def __init__(self, name, display, modules, kernel_args=(), devices=(), firmware=None,
                 params=None, events=2, depth=32, board="pc", guest=None):
        self.name = name
        self.display = display
        self.modules = modules
        self.kernel_args = list(kernel_args)
        self.devices = list(devices)
        self.firmware = firmware
        self.params = params or {}
        self.events = events
        self.depth = depth  # bits per pixel of the framebuffer the kind gives
        self.board = board
        # The guest script of a kind booted as a PC boots, with udev, its
        # rules and the launcher; None for the plain screens guest.
        self.guest = guest
        self.udev = guest is not None

    def missing(self, qemu_devices):
        """What this kind needs that the host lacks, or None."""
        if self.firmware and not firmware_path(self.firmware):
            return "no UEFI firmware (Debian package ovmf)"
        for i, word in enumerate(self.display + self.devices):
            if i % 2 == 1:
                device = word.split(",")[0]
                if device not in qemu_devices:
                    return "QEMU has no device %s" % device
        return None

    def machine_options(self):
        return {"display": self.display, "devices": self.devices, "board": self.board,
                "firmware": firmware_path(self.firmware) if self.firmware else None,
                "kernel_args": self.kernel_args + ["drapen.kind=" + self.name]}


def firmware_path(candidates):
    return next((p for p in candidates if os.path.exists(p)), None)


# Overallocated by the fbdev emulation to twice the visible height, as the
# option that programs panning between pages need; loaded as a parameter of
# the helper module, since the guest loads modules without modprobe.
PANNABLE = {"drm_kms_helper": ["drm_fbdev_overalloc=200"]}

# The sizes are small, so that the emulated machine repaints fast. The DRM
# drivers' are 1024 wide, a row one page of 32-bit pixels, as on many a
# real screen; cirrus allows no row longer than 4088 bytes.
KINDS = {k.name: k for k in [
    Kind("bochs", ["-device", "bochs-display,xres=1024,yres=768"], ["bochs"] + PS2 + ["uinput"],
         events=2),
    Kind("virtio", ["-device", "virtio-gpu-pci,xres=1024,yres=768"],
         ["virtio_pci", "virtio_gpu"] + PS2 + USB_INPUT, devices=USB_TABLET, params=PANNABLE,
         events=3),
    # Without a bpp of its own the cirrus driver's emulation is RGB565.
    Kind("cirrus32", ["-device", "cirrus-vga"], ["cirrus"] + PS2,
         kernel_args=["video=800x600-32"]),
    Kind("cirrus16", ["-device", "cirrus-vga"], ["cirrus"] + PS2,
         kernel_args=["video=800x600-16"], depth=16),
    # The VESA modes 0x112 and 0x142 of QEMU's VGA BIOS: 640x480 at 24 and
    # 32 bpp (the kernel's vga= numbers VESA modes from 0x200).
    Kind("vesa24", ["-device", "VGA"], PS2, kernel_args=["vga=0x312"], depth=24),
    Kind("vesa32", ["-device", "VGA"], PS2, kernel_args=["vga=0x342"]),
    # The firmware sets the mode the display's EDID prefers.
    Kind("efifb", ["-device", "VGA,edid=on,xres=800,yres=600"], PS2, firmware=OVMF),
    # A kiosk whose only pointing device is a touch screen: no driver for
    # the PS/2 mouse, the panel made with uinput once udev runs.
    Kind("touch", ["-device", "VGA,edid=on,xres=800,yres=600"], ["bochs", "evdev", "uinput"],
         guest="touch_guest.sh"),
    # A DRM driver without its framebuffer emulation: no /dev/fb0 at all.
    Kind("nofbdev", ["-device", "VGA"], PS2 + ["bochs"],
         kernel_args=["drm_kms_helper.fbdev_emulation=0"], guest="nofb_guest.sh"),
]}

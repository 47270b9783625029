// The machine simwin starts with when SIMWIN_MACHINE is not set: two ACPI root bridges, a
// root port, some ordinary PCI functions and three kestrel devices in different places.
#include "simwin/machine.h"

namespace simwin {

MachineSpec defaultMachine() {
  MachineSpec m;
  NodeRef root0 = m.rootBridge("ACPI\\PNP0A08\\0", 0x00);
  m.pciDevice(root0, 0x00, 0);  // host bridge
  m.pciDevice(root0, 0x14, 0);  // USB controller
  // Behind root port 0x1C.0 (secondary bus 1): slot path 0000:00:E0:00.
  NodeRef port = m.pciBridge(root0, 0x1C, 0, 0x01);
  m.kestrel(port, 0, 0).serialNumber("KST2419A00137").model("Kestrel X16 Cable Host Adapter").firmwareVersion("3.2.1").linkWidth(16);
  // Directly on bus 0: slot path 0000:00:10.
  m.kestrel(root0, 0x02, 0).serialNumber("KST2419A00412").model("Kestrel X8 Cable Host Adapter").firmwareVersion("3.2.1").linkWidth(8);
  m.other("ACPI\\PNP0C0C\\2&daba3ff&0");  // power button, between the two root bridges
  NodeRef root1 = m.rootBridge("ACPI\\PNP0A03\\1", 0x80);
  // Under the second root bridge: slot path 0000:01:11.
  m.kestrel(root1, 0x02, 1).serialNumber("KST2502B00021").model("Kestrel X4 Cable Host Adapter").firmwareVersion("3.1.0").linkWidth(4);
  return m;
}

}  // namespace simwin

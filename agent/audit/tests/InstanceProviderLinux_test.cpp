// The Linux instance provider on a small fixture machine in a temporary root.
#include "InstanceProviderLinux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <map>

#include "InventoryPolicy.h"
#include "KNLib.h"
#include "KNResources.h"
#include "TempRoot.h"

namespace kn {
namespace {

using test::TempRoot;

// A SMBIOS memory device of `sizeMB` (0: an empty slot), the strings "DIMM A1" and "Samsung".
std::string memoryDevice(int sizeMB) {
  std::string raw(0x22, '\0');
  raw[0] = 17;
  raw[1] = 0x22;
  raw[0x0C] = static_cast<char>(sizeMB & 0xff);
  raw[0x0D] = static_cast<char>(sizeMB >> 8);
  raw[0x10] = 1;
  raw[0x17] = 2;
  return raw + std::string("DIMM A1\0Samsung\0\0", 17);
}

// A machine with one of everything the provider reads.
class FixtureMachine {
 public:
  FixtureMachine() {
    root.write("proc/sys/kernel/hostname", "testbox.example.org\n");
    root.write("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    root.write(
        "etc/os-release",
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
    root.write("proc/meminfo",
               "MemTotal:       16000000 kB\nMemAvailable:    8000000 kB\nSwapTotal:       1000000 kB\n"
               "SwapFree:         500000 kB\n");
    root.write(
        "proc/cpuinfo",
        "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 142\nmodel name\t: Test CPU\n"
        "stepping\t: 10\ncpu MHz\t\t: 1800.000\nphysical id\t: 0\ncpu cores\t: 2\nflags\t\t: fpu lm sse\n\n"
        "processor\t: 1\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 142\nmodel name\t: Test CPU\n"
        "stepping\t: 10\ncpu MHz\t\t: 1800.000\nphysical id\t: 0\ncpu cores\t: 2\nflags\t\t: fpu lm sse\n");
    root.write("proc/stat", "cpu  1 2 3\nbtime 1700000000\nprocs_running 2\n");
    root.write("proc/uptime", "12345.67 20000.00\n");
    root.write("proc/loadavg", "0.10 0.20 0.30 2/345 6789\n");
    root.write("proc/cmdline", "BOOT_IMAGE=/vmlinuz root=UUID=abcd ro quiet\n");
    root.write("proc/42/stat",
               "42 (my (odd) daemon) S 1 42 42 0 -1 0 0 0 0 0 250 70 0 0 20 0 4 0 1000 0 0\n");
    root.write("proc/42/status", "Name:\tmy (odd) daemon\nVmSize:\t   2000 kB\nVmRSS:\t    100 kB\n");
    root.write("proc/42/cmdline", std::string("/usr/sbin/odd\0--flag\0\xff\0", 23));
    root.write("proc/net/route",
               "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
               "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
               "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
    root.write("proc/mounts",
               "/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\n/dev/loop0 /snap/core squashfs ro 0 0\n"
               "server:/export /mnt/nfs nfs4 rw 0 0\n/dev/sda1 / ext4 rw 0 0\n");
    root.write("sys/class/block/sda1/partition", "1\n");
    root.write("sys/block/sda/device/model", "Test SSD 256GB\n");
    root.write("sys/block/sda/size", "500118192\n");
    root.write("sys/block/sda/removable", "0\n");
    root.write("sys/block/sda/sda1/partition", "1\n");
    root.write("sys/block/sr0/device/vendor", "HL-DT-ST\n");
    root.write("sys/block/sr0/device/model", "DVD+-RW GU90N\n");
    root.write("sys/block/loop0/size", "100\n");
    root.write("sys/class/net/lo/type", "772\n");
    root.write("sys/class/net/eth0/type", "1\n");
    root.write("sys/class/net/eth0/ifindex", "2\n");
    root.write("sys/class/net/eth0/address", "52:54:00:ab:cd:ef\n");
    root.write("sys/class/net/eth0/mtu", "1500\n");
    root.write("etc/resolv.conf", "search example.org\nnameserver 192.0.2.53\n");
    root.write("sys/bus/pci/devices/0000:00:02.0/vendor", "0x8086\n");
    root.write("sys/bus/pci/devices/0000:00:02.0/device", "0x100e\n");
    root.write("sys/class/drm/card0-DP-1/edid",
               test::readBytes(std::string(KN_AUDIT_FIXTURES) + "/devices/edid/dell-u2415.bin"));
    root.write("sys/class/dmi/id/sys_vendor", "ACME\n");
    root.write("sys/class/dmi/id/product_name", "Model 42\n");
    root.write("sys/class/dmi/id/product_uuid", "0a1b2c3d-0000-0000-0000-000000000000\n");
    root.write("sys/class/dmi/id/chassis_type", "10\n");
    root.write("sys/class/dmi/id/bios_vendor", "ACME BIOS\n");
    root.write("sys/class/dmi/id/bios_version", "1.2.3\n");
    root.write("sys/class/dmi/id/bios_date", "03/27/2023\n");
    root.write("sys/class/dmi/id/board_name", "Board 7\n");
    root.write("sys/class/power_supply/BAT0/type", "Battery\n");
    root.write("sys/class/power_supply/BAT0/status", "Charging\n");
    root.write("sys/class/power_supply/BAT0/capacity", "81\n");
    root.write("sys/class/power_supply/BAT0/technology", "Li-ion\n");
    root.write("sys/class/power_supply/AC/type", "Mains\n");
    root.write("sys/class/power_supply/hidpp_battery_0/type", "Battery\n");
    root.write("sys/class/power_supply/hidpp_battery_0/scope", "Device\n");
    root.write("sys/class/scsi_host/host0/proc_name", "ahci\n");
    root.write("proc/asound/cards",
               " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n                      HDA Intel PCH\n");
    root.write("etc/environment", "PATH=\"/usr/local/bin:/usr/bin\"\nLANG=pt_BR.UTF-8\n");
    root.write("etc/passwd",
               "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
               "alice:x:1000:1000:Alice Smith,,,:/home/alice:/bin/bash\n");
    root.write("etc/shadow",
               "root:!:19700:0:99999:7:::\ndaemon:*:19700:0:99999:7:::\nalice:$y$x:19700:0:90:7:::\n");
    root.write("etc/group", "root:x:0:\nsudo:x:27:alice\n");
    root.write("var/lib/dpkg/status",
               "Package: bash\nStatus: install ok installed\nVersion: 5.2\nMaintainer: M <m@example.org>\n"
               "Description: shell\n\nPackage: old\nStatus: deinstall ok config-files\nVersion: 1\n");
    root.write("var/log/syslog", "line\n");
    root.write("var/log/syslog.2.gz", "");
    root.write("var/log/apt/history.log", "");
    root.write("etc/samba/smb.conf",
               "[global]\nworkgroup = WG\n[pub]\npath = /srv/pub\ncomment = Public\n[printers]\n"
               "printable = yes\n");
    root.write("etc/cups/printers.conf",
               "<DefaultPrinter Office>\nDeviceURI ipp://u:secret@host/ipp\nState Idle\n"
               "Shared Yes\n</DefaultPrinter>\n");
    root.write("etc/timezone", "Europe/Lisbon\n");
    const char tzif[] = "TZif2\0\0\nWET0WEST,M3.5.0/1,M10.5.0\n";
    root.write("etc/localtime", std::string(tzif, sizeof tzif - 1));
    root.write("sys/class/drm/card0/device/vendor", "0x8086\n");
    root.write("sys/class/drm/card0/device/device", "0x5917\n");
    root.write("sys/class/drm/card0-eDP-1/status", "connected\n");
    root.write("sys/class/drm/card0-eDP-1/modes", "1920x1080\n1280x720\n");
    root.write("sys/class/drm/renderD128/dev", "226:128\n");
    root.write("sys/firmware/dmi/entries/17-0/raw", memoryDevice(8192));
    root.write("sys/firmware/dmi/entries/17-1/raw", memoryDevice(0));
    root.write("lib/systemd/system/ssh.service",
               "[Unit]\nDescription=OpenBSD Secure Shell server\n[Service]\n"
               "ExecStart=/usr/sbin/sshd -D\n");
    root.write("lib/systemd/system/cron.service",
               "[Unit]\nDescription=Regular background processing\n[Service]\n"
               "ExecStart=/usr/sbin/cron -f\nUser=daemon\n");
    root.write("lib/systemd/system/getty@.service", "[Service]\nExecStart=/sbin/agetty\n");
    root.write("lib/systemd/system/bluetooth.service", "[Unit]\nDescription=Bluetooth\n");
    root.write("etc/systemd/system/local.service",
               "[Unit]\nDescription=Local override\n[Service]\nExecStart=/opt/x\n");
    root.write("lib/systemd/system/sshd.service.d/x.conf", "");
    namespace fs = std::filesystem;
    fs::create_directories(root / "etc/systemd/system/multi-user.target.wants");
    fs::create_symlink("/lib/systemd/system/ssh.service",
                       root / "etc/systemd/system/multi-user.target.wants/ssh.service");
    fs::create_symlink("/dev/null", root / "etc/systemd/system/bluetooth.service");
    fs::create_symlink("ssh.service", root / "lib/systemd/system/sshd.service");
  }

  std::unique_ptr<InstanceProvider> provider() const {
    return createLinuxInstanceProvider({root.path(), [] {
                                          return std::vector<InterfaceAddress>{
                                              {"eth0", "192.168.2.10", "255.255.255.0", false},
                                              {"eth0", "fe80::1", "ffff:ffff:ffff:ffff::", true},
                                              {"lo", "127.0.0.1", "255.0.0.0", false}};
                                        }});
  }

  TempRoot root;
};

// The properties of an instance that are not null, by name.
std::map<std::string, WmiValue> valuesOf(const WmiObject& object) {
  std::map<std::string, WmiValue> values;
  for (const WmiProperty& p : object)
    if (!std::holds_alternative<std::monostate>(p.value)) values[p.name] = p.value;
  return values;
}

std::string text(const std::map<std::string, WmiValue>& values, const std::string& name) {
  const auto it = values.find(name);
  if (it == values.end()) return "<null>";
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&it->second)) return "#" + std::to_string(*n);
  if (const auto* b = std::get_if<bool>(&it->second)) return *b ? "true" : "false";
  return "<array>";
}

TEST(LinuxInstanceProvider, EveryClassAnswersOnAnEmptyAndOnAFixtureRoot) {
  TempRoot empty;
  const auto nothing = createLinuxInstanceProvider({empty.path(), {}});
  FixtureMachine machine;
  const auto provider = machine.provider();
  for (const std::string& name : knownInstanceClasses()) {
    SCOPED_TRACE(name);
    std::vector<WmiObject> none;
    ASSERT_NO_THROW(none = nothing->instancesOf(name));
    // Only the facts a machine always has produce an instance out of nothing.
    if (name != "Win32_PerfFormattedData_PerfOS_System" && name != "Win32_OperatingSystem" &&
        name != "Win32_ComputerSystem") {
      EXPECT_TRUE(none.empty());
    }
    std::vector<WmiObject> some;
    ASSERT_NO_THROW(some = provider->instancesOf(name));
    for (const WmiObject& instance : some)
      for (const WmiProperty& p : instance) {
        EXPECT_EQ(p.origin, name);
        // Array properties hold lists; scalar ones never do.
        if (!std::holds_alternative<std::monostate>(p.value)) {
          EXPECT_EQ(p.isArray, std::holds_alternative<std::vector<std::string>>(p.value)) << p.name;
        }
      }
    if (name != "Win32_CodecFile") {
      EXPECT_FALSE(some.empty());
    }
  }
}

TEST(LinuxInstanceProvider, UnknownClassFailsAndNamesIgnoreCase) {
  FixtureMachine machine;
  const auto provider = machine.provider();
  EXPECT_THROW(provider->instancesOf("Win32_NoSuchClass"), EWMIError);
  EXPECT_THROW(provider->instancesOf(""), EWMIError);
  EXPECT_EQ(provider->instancesOf("win32_bios").size(), 1u);
}

TEST(LinuxInstanceProvider, FixtureFacts) {
  FixtureMachine machine;
  const auto provider = machine.provider();
  const auto one = [&](const std::string& cls, size_t count, size_t index = 0) {
    const auto instances = provider->instancesOf(cls);
    EXPECT_EQ(instances.size(), count) << cls;
    return index < instances.size() ? valuesOf(instances[index]) : std::map<std::string, WmiValue>();
  };

  const auto os = one("Win32_OperatingSystem", 1);
  EXPECT_EQ(text(os, "Caption"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(text(os, "BuildNumber"), "6.1.0-18-amd64");
  EXPECT_EQ(text(os, "TotalVisibleMemorySize"), "16000000");  // uint64 as decimal text
  EXPECT_EQ(text(os, "FreeVirtualMemory"), "8500000");
  EXPECT_EQ(text(os, "BootDevice"), "UUID=abcd");
  EXPECT_EQ(text(os, "CSName"), "testbox");

  const auto cpu = one("Win32_Processor", 1);  // two logical processors, one package
  EXPECT_EQ(text(cpu, "NumberOfLogicalProcessors"), "#2");
  EXPECT_EQ(text(cpu, "Architecture"), "#9");
  EXPECT_EQ(text(cpu, "Caption"), "Intel64 Family 6 Model 142 Stepping 10");
  EXPECT_EQ(text(cpu, "CurrentClockSpeed"), "#1800");

  const auto process = one("Win32_Process", 1);
  EXPECT_EQ(text(process, "Name"), "my (odd) daemon");
  EXPECT_EQ(text(process, "CommandLine"), "/usr/sbin/odd --flag \xff");
  EXPECT_EQ(text(process, "WorkingSetSize"), "102400");
  EXPECT_EQ(text(process, "ThreadCount"), "#4");

  const auto net = one("Win32_NetworkAdapterConfiguration", 1);  // loopback left out
  EXPECT_EQ(text(net, "MACAddress"), "52:54:00:AB:CD:EF");
  EXPECT_EQ(text(net, "IPEnabled"), "true");
  EXPECT_EQ(std::get<std::vector<std::string>>(net.at("IPAddress")),
            (std::vector<std::string>{"192.168.2.10", "fe80::1"}));
  EXPECT_EQ(std::get<std::vector<std::string>>(net.at("DefaultIPGateway")),
            std::vector<std::string>{"192.168.2.1"});
  EXPECT_EQ(text(net, "DNSDomain"), "example.org");

  EXPECT_EQ(one("Win32_IP4RouteTable", 2, 1).count("InterfaceIndex"), 1u);
  EXPECT_EQ(text(one("Win32_LogicalDisk", 2, 1), "DriveType"),
            "#4");  // the NFS share; loop and proc left out
  EXPECT_EQ(one("Win32_LogicalDiskToPartition", 1).size(), 2u);
  EXPECT_EQ(text(one("Win32_Volume", 1), "Name"), "/");
  EXPECT_EQ(text(one("Win32_DiskDrive", 1), "Size"), "256060514304");
  EXPECT_EQ(text(one("Win32_CDROMDrive", 1), "Name"), "HL-DT-ST DVD+-RW GU90N");
  EXPECT_EQ(text(one("Win32_Battery", 1), "BatteryStatus"), "#6");  // the mouse's battery left out
  EXPECT_EQ(text(one("Win32_Bios", 1), "ReleaseDate"), "20230327000000.000000+000");
  EXPECT_EQ(text(one("Win32_ComputerSystemProduct", 1), "UUID"), "0A1B2C3D-0000-0000-0000-000000000000");
  EXPECT_EQ(text(one("Win32_TimeZone", 1), "DaylightName"), "WEST");
  EXPECT_EQ(text(one("Win32_TimeZone", 1), "DaylightHour"), "#1");
  EXPECT_EQ(text(one("Win32_Product", 1), "Name"), "bash");
  EXPECT_EQ(text(one("Win32_Environment", 2), "VariableValue"), "/usr/local/bin:/usr/bin");
  EXPECT_EQ(text(one("Win32_NTEventLogFile", 2, 1), "Compressed"), "true");
  EXPECT_EQ(text(one("Win32_Share", 2, 1), "Type"), "#1");
  EXPECT_EQ(text(one("Win32_SoundDevice", 1), "Name"), "HDA Intel PCH");
  EXPECT_EQ(text(one("Win32_PerfFormattedData_PerfOS_System", 1), "SystemUpTime"), "12345");
  EXPECT_EQ(text(one("Win32_PhysicalMemory", 1), "Capacity"), "8589934592");  // the empty slot left out
  const auto video = one("Win32_VideoController", 1);
  EXPECT_EQ(text(video, "PNPDeviceID"), "PCI\\VEN_8086&DEV_5917");
  EXPECT_EQ(text(video, "CurrentHorizontalResolution"), "#1920");

  const auto printer = one("Win32_Printer", 1);
  EXPECT_EQ(text(printer, "PortName"), "ipp://host/ipp");  // the password stays on the machine
  EXPECT_EQ(text(printer, "Default"), "true");
  EXPECT_EQ(text(printer, "Shared"), "true");
}

// Nothing on an odd machine may hold the agent's only working thread: a network share is never asked
// for its size (a dead NFS or CIFS server blocks statvfs for good), and a FIFO or a device in place of
// a file is not read (opening a FIFO waits for a writer; a device may never end).
TEST(LinuxInstanceProvider, OddFilesAndDeadSharesCannotHoldTheAudit) {
  FixtureMachine machine;
  std::filesystem::create_directories(machine.root / "mnt/nfs");
  for (const char* file : {"etc/environment", "etc/timezone", "proc/meminfo"}) {
    std::filesystem::remove(machine.root / file);
    ASSERT_EQ(::mkfifo((machine.root / file).c_str(), 0600), 0) << file;
  }
  std::filesystem::create_directories(machine.root / "bin");
  std::filesystem::create_symlink("/dev/zero", machine.root / "bin/sh");
  const auto provider = machine.provider();

  const auto disks = provider->instancesOf("Win32_LogicalDisk");
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(valuesOf(disks[0]).count("Size"), 1u);  // the local disk
  const auto share = valuesOf(disks[1]);
  EXPECT_EQ(text(share, "ProviderName"), "server:/export");
  EXPECT_EQ(share.count("Size") + share.count("FreeSpace"), 0u);

  EXPECT_TRUE(provider->instancesOf("Win32_Environment").empty());
  EXPECT_EQ(valuesOf(provider->instancesOf("Win32_TimeZone").at(0)).count("Caption"), 0u);
  const auto os = valuesOf(provider->instancesOf("Win32_OperatingSystem").at(0));
  EXPECT_EQ(os.count("TotalVisibleMemorySize") + os.count("OSArchitecture"), 0u);
}

TEST(LinuxInstanceProvider, AccountsFromPasswdAndShadow) {
  FixtureMachine machine;
  const auto users = machine.provider()->instancesOf("Win32_UserAccount");
  ASSERT_EQ(users.size(), 3u);
  const auto root = valuesOf(users[0]), daemon = valuesOf(users[1]), alice = valuesOf(users[2]);
  EXPECT_EQ(text(root, "Caption"), "TESTBOX\\root");
  EXPECT_EQ(text(root, "Disabled"), "true");    // locked password
  EXPECT_EQ(text(daemon, "Disabled"), "true");  // nologin shell
  EXPECT_EQ(text(alice, "Disabled"), "false");
  EXPECT_EQ(text(alice, "FullName"), "Alice Smith");
  EXPECT_EQ(text(alice, "PasswordExpires"), "true");
  EXPECT_EQ(text(alice, "SID"), "1000");
}

TEST(LinuxInstanceProvider, ServicesFromUnitFilesOnDisk) {
  FixtureMachine machine;
  std::map<std::string, std::map<std::string, WmiValue>> services;
  for (const WmiObject& s : machine.provider()->instancesOf("Win32_Service")) {
    const auto values = valuesOf(s);
    services[text(values, "Name")] = values;
  }
  // Templates and alias links are no services of their own.
  ASSERT_EQ(services.size(), 4u);
  EXPECT_EQ(text(services["ssh"], "StartMode"), "Auto");
  EXPECT_EQ(text(services["ssh"], "PathName"), "/usr/sbin/sshd -D");
  EXPECT_EQ(text(services["ssh"], "StartName"), "root");
  EXPECT_EQ(text(services["cron"], "StartMode"), "Manual");
  EXPECT_EQ(text(services["cron"], "StartName"), "daemon");
  EXPECT_EQ(text(services["bluetooth"], "StartMode"), "Disabled");  // masked
  EXPECT_EQ(text(services["local"], "DisplayName"), "Local override");
}

}  // namespace
}  // namespace kn

namespace kn {
namespace {

// The facts a virtual Debian machine on AMD hardware gives: the disk's serial and vendor as virtio
// keeps them, the point release, the root device without root= on the command line, a locked "*"
// account.
TEST(LinuxInstanceProvider, FactsOfAVirtualDebianMachine) {
  FixtureMachine machine;
  auto& root = machine.root;
  root.write("sys/block/vda/device/vendor", "0x1af4\n");
  root.write("sys/block/vda/serial", "1406640991887423\n");
  root.write("sys/block/vdb/device/vendor", "0xfffe\n");
  root.write("usr/share/hwdata/pci.ids", "# comment\n1000  LSI\n1af4  Fixture Virtio Vendor\n\t1001  blk\n");
  root.write("etc/debian_version", "12.11\n");
  root.write("proc/cmdline", "console=ttyS0 quiet\n");
  root.write("proc/cpuinfo",
             "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 25\nmodel\t\t: 1\n"
             "model name\t: AMD EPYC\nstepping\t: 1\nflags\t\t: fpu lm\n");
  root.write("etc/passwd", "svc:x:999:999::/srv:/bin/bash\nbob:x:1001:1001::/home/bob:/bin/bash\n");
  root.write("etc/shadow", "svc:*:19700:0:99999:7:::\nbob:$y$h:19700:0:99999:7:::\n");
  const auto provider = machine.provider();

  std::map<std::string, std::map<std::string, WmiValue>> disks;
  for (const WmiObject& d : provider->instancesOf("Win32_DiskDrive"))
    disks[text(valuesOf(d), "Name")] = valuesOf(d);
  EXPECT_EQ(text(disks["/dev/vda"], "SerialNumber"), "1406640991887423");
  EXPECT_EQ(text(disks["/dev/vda"], "Manufacturer"), "Fixture Virtio Vendor");
  EXPECT_EQ(text(disks["/dev/vdb"], "Manufacturer"), "<null>");  // an id no list knows is no name

  const auto os = valuesOf(provider->instancesOf("Win32_OperatingSystem").at(0));
  EXPECT_EQ(text(os, "Version"), "12.11");
  EXPECT_EQ(text(os, "BootDevice"), "/dev/sda1");
  EXPECT_EQ(text(valuesOf(provider->instancesOf("Win32_Processor").at(0)), "Caption"),
            "AMD64 Family 25 Model 1 Stepping 1");
  const auto users = provider->instancesOf("Win32_UserAccount");
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(text(valuesOf(users[0]), "Disabled"), "true");  // "*": locked, as passwd -S says
  EXPECT_EQ(text(valuesOf(users[1]), "Disabled"), "false");
}

// A processor's L2 and L3 sizes are those of its whole package, as Windows gives them: two packages of
// two cores, each core with its own L2 and each package one shared L3, which sysfs lists under both
// of its cores.
TEST(LinuxInstanceProvider, CacheSizesOfTheWholePackage) {
  FixtureMachine machine;
  std::string cpuinfo;
  for (int cpu = 0; cpu < 4; ++cpu) {
    const std::string n = std::to_string(cpu), package = std::to_string(cpu / 2);
    cpuinfo += "processor\t: " + n + "\nvendor_id\t: AuthenticAMD\nphysical id\t: " + package + "\n\n";
    const std::string caches = "sys/devices/system/cpu/cpu" + n + "/cache/";
    const std::string shared = cpu < 2 ? "0-1" : "2-3";
    const std::vector<std::array<std::string, 4>> indexes = {{"1", "Data", "48K", n},
                                                             {"1", "Instruction", "32K", n},
                                                             {"2", "Unified", "1024K", n},
                                                             {"3", "Unified", "32M", shared}};
    for (std::size_t i = 0; i < indexes.size(); ++i) {
      const std::string dir = caches + "index" + std::to_string(i) + "/";
      machine.root.write(dir + "level", indexes[i][0] + "\n");
      machine.root.write(dir + "type", indexes[i][1] + "\n");
      machine.root.write(dir + "size", indexes[i][2] + "\n");
      machine.root.write(dir + "shared_cpu_list", indexes[i][3] + "\n");
    }
  }
  machine.root.write("proc/cpuinfo", cpuinfo);

  const auto cpus = machine.provider()->instancesOf("Win32_Processor");
  ASSERT_EQ(cpus.size(), 2u);
  for (const WmiObject& cpu : cpus) {
    EXPECT_EQ(text(valuesOf(cpu), "L2CacheSize"), "#2048");
    EXPECT_EQ(text(valuesOf(cpu), "L3CacheSize"), "#32768");
  }
}

// Services wanted by the distribution's own targets start at boot; enabled template instances are
// services; where systemd runs, its one list gives every state and the services no file names.
TEST(LinuxInstanceProvider, ServicesWithTheirStartModeAndState) {
  FixtureMachine machine;
  namespace fs = std::filesystem;
  fs::create_directories(machine.root / "lib/systemd/system/sysinit.target.wants");
  fs::create_symlink("../cron.service",
                     machine.root / "lib/systemd/system/sysinit.target.wants/cron.service");
  fs::create_directories(machine.root / "etc/systemd/system/getty.target.wants");
  fs::create_symlink("/lib/systemd/system/getty@.service",
                     machine.root / "etc/systemd/system/getty.target.wants/getty@tty1.service");
  const std::string listed =
      "ssh.service          loaded active   running OpenBSD Secure Shell server\n"
      "\xE2\x97\x8F cron.service loaded failed   failed  Regular background processing\n"
      "user@1000.service    loaded active   running User Manager for UID 1000\n"
      "gone.service         not-found inactive dead gone.service\n";
  auto provider =
      createLinuxInstanceProvider({machine.root.path(), {}, [&] { return std::optional(listed); }});
  std::map<std::string, std::map<std::string, WmiValue>> services;
  for (const WmiObject& s : provider->instancesOf("Win32_Service"))
    services[text(valuesOf(s), "Name")] = valuesOf(s);

  EXPECT_EQ(services.size(), 6u);
  EXPECT_EQ(text(services["cron"], "StartMode"), "Auto");
  EXPECT_EQ(text(services["getty@tty1"], "StartMode"), "Auto");
  EXPECT_EQ(text(services["getty@tty1"], "PathName"), "/sbin/agetty");
  struct Expected {
    const char* name;
    const char* state;
    const char* started;
  };
  for (const Expected& e :
       {Expected{"ssh", "Running", "true"}, Expected{"cron", "Stopped", "false"},
        Expected{"user@1000", "Running", "true"}, Expected{"local", "Stopped", "false"}}) {
    EXPECT_EQ(text(services[e.name], "State"), e.state) << e.name;
    EXPECT_EQ(text(services[e.name], "Started"), e.started) << e.name;
  }
  EXPECT_EQ(text(services["user@1000"], "DisplayName"), "User Manager for UID 1000");
  EXPECT_EQ(services.count("gone"), 0u);

  // Without systemd's list the state stays unknown rather than guessed.
  EXPECT_EQ(text(valuesOf(machine.provider()->instancesOf("Win32_Service").at(0)), "State"), "<null>");
}

// systemd's list comes from one run of KN_SYSTEMCTL with the list's arguments; a run that fails or
// writes more than the list's bound gives no list at all rather than a part of one.
TEST(LinuxInstanceProvider, TheServiceListIsOneRunOfSystemctl) {
  TempRoot dir;
  const std::string script = dir / "systemctl";
  const struct {
    const char* body;
    std::optional<std::string> listed;
  } cases[] = {
      {"printf '%s\\n' \"$*\"", "list-units --type=service --all --plain --full --no-legend --no-pager\n"},
      {"echo ssh.service loaded active running; exit 3", std::nullopt},
      {"head -c 9000000 /dev/zero", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    dir.write("systemctl", std::string("#!/bin/sh\n") + c.body + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    test::ScopedEnv systemctl("KN_SYSTEMCTL", script);
    EXPECT_EQ(linuxfill::systemctlServiceUnits(), c.listed);
  }
  test::ScopedEnv missing("KN_SYSTEMCTL", dir / "none");
  EXPECT_EQ(linuxfill::systemctlServiceUnits(), std::nullopt);
}

}  // namespace
}  // namespace kn

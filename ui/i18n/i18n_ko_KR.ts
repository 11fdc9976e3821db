<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ko_KR">
<context>
    <name>ActionNotification</name>
    <message>
        <source>Software Updates</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Firmware Update</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Update now</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>AppComboBox</name>
    <message>
        <source>Select a device</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>AppProgressBar</name>
    <message>
        <source>Progressing</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>AppSettings</name>
    <message>
        <source>No data source available</source>
        <translation>사용 가능한 데이터 원본이 없습니다</translation>
    </message>
</context>
<context>
    <name>AutomountDelegate</name>
    <message>
        <source>Automount Check</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Disk Clone requires Automount of volumes to be enabled in Windows. A restart is required to apply this change. The Disk Clone function will be unavailable until the restart has been completed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Restart now</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Restart later</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>CancelConfirmationDelegate</name>
    <message>
        <source>Confirm</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ClonePartitionCard</name>
    <message>
        <source>The destination drive does not have enough space.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This partition is an unsupported format. It can not be cloned.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This partition can be cloned.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This partition can be cloned and resized.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>GB</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DetailText</name>
    <message>
        <source>Click %1here%2 for more detail.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DisableWindowsTrimPopup</name>
    <message>
        <source>Schedule TRIM</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The schedule TRIM process will be disabled.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Do you want to continue?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Confirm</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DiskClonePanel</name>
    <message>
        <source>Disk Clone</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Notice: The destination disk must not be a system disk.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Notice: Function is only available when at least one Velmora drive is present on source or destination drive.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Notice: The total capacity of the selected source partitions are greater than destination disk capacity. Please change your selection to proceed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Open Microsoft Disk Management</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Source</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Advanced mode</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Advanced mode will allow selection of system partitions (EFI, Reserved, Recovery) for cloning.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Destination</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select All</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The destination drive will be formatted and all data will be erased. </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Click %1here%2 for more detail.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&lt;br&gt;&lt;br&gt;Please confirm to proceed?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The cloning process will be cancelled and the destination drive will not be usable until reformatted.

Do you want to stop the cloning process?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Destination: %1</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DiskCloneProgress</name>
    <message>
        <source>Disk clone on Disk %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The clone request could not be read.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please wait while we clean up temporary files.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DiskManager</name>
    <message>
        <source>Error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>We are unable to retrieve disk information from Windows. Please exit the SSD Quillstone and ensure all drives are initialized and checked for errors.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DriveDetailsView</name>
    <message>
        <source>Back to Overview</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DriveHealthModel</name>
    <message>
        <source>Drive Health</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DriveInfoDelegate</name>
    <message>
        <source>Export drive status to PDF file</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DriveInfoParitionsDelegate</name>
    <message>
        <source>Total Volume</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Open Microsoft Bitlocker control panel</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>BitLocker is not available in your edition of Microsoft Windows.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Basic</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Online</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Offline</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DriveListPanel</name>
    <message>
        <source>Drive List</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DriveModel</name>
    <message>
        <source>Disk %1</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DriveOverviewDelegate</name>
    <message>
        <source>Details</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Volume</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DriveSelfTestPanel</name>
    <message>
        <source>Drive Self-Test</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The Short Test provides a quick assessment of your drive&apos;s health in less than 2 minutes.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>ELAPSED TIME</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>ETC</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Minute(s)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Start after </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>In progress</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Start Short Test</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Drive Selft-Test</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Once the Self-Test starts, you cannot stop it until it is finished.

Once finished, you need to wait 10 minutes before starting a new one.

Do you want to proceed with the Self-Test?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Disk: %1</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DriveSelfTestTable</name>
    <message>
        <source>Drive Self-Test Log</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Number of entries in self-test log %1%2%3</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>#</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Type</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Status</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Status Code</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed Segment</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Power on Hours</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>LBA of first error</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>DrivesOverview</name>
    <message>
        <source>Scanning drives</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please wait while we scan for drives, this may take a few seconds.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ErrorMessagePopupDelegate</name>
    <message>
        <source>Ok</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ExitPage</name>
    <message>
        <source>Are you sure you want to cancel?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Yes</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ExtraDriveInfoDelegate</name>
    <message>
        <source>Serial Number</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Interface</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>FinishedPage</name>
    <message>
        <source>Congratulations!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 was unable to complete the installation.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 successful.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Uninstallation</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Installation</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>A network error has occurred. Please try again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 only support Windows 10 64bit 21H2 and later.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed to install required components due to some error.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Start SSD Quillstone</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Finish</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>FirmwareUpdateDelegate</name>
    <message>
        <source>Cancel</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>A network error has occurred.

Please check your connection and try again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please eject and un-plug the device and then plug it back on to complete the  firmware update.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please shut down the computer and then turn it back on to complete the SSD firmware update.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Firmware Update</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>It is strongly recommended that you completely back up your drive before performing a Firmware update.

Once started, the Firmware update process cannot be paused or cancelled.

If the update process is interrupted, your drive and/or data may be corrupted.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>OK</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unable to complete firmware update. Please try again later.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Complete.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Fail.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>There is an available firmware update. Download?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Download</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This function is not available for M.2 drives connected via USB. Please connect directly to an M.2 or PCIe-mode connection to enable this function.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The firmware is up to date.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Downloading</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Install</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Ok</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Shutdown</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Not now</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please do not power down your system or interrupt the update process.
Your drive and/or data may be corrupted in case of interruption.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Installing</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Current version</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Available version</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Up to date</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Disk</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The new firmware version shows once the program starts again.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>FirmwareVersionDelegate</name>
    <message>
        <source>Firmware</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Check for Update</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>FwController</name>
    <message>
        <source>Update available: %1 (Disk %2).</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The new version %1 is available for download.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The Disk %1 is running another task</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>HeathStatusDelegate</name>
    <message>
        <source>Title</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Drive Health is determined by Remaining Life.
- Bad (Red): Remaining Life &lt;= %1%
- Good (Green): Remaining Life &gt; %1%</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>IndexMonitoringDelegate</name>
    <message>
        <source>Title</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>InstallationController</name>
    <message>
        <source>Select the language to use during the installation:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Next</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select Target Directory</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>InstallationProcess</name>
    <message>
        <source>%1 is in use. Close the programs that use it and try again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The folders %1 to %1-%2 beside the installation are all taken. Move or delete them and try again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The previous installation could not be put back. It is kept in %1.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Files of the new installation are in use and stay in %1. Delete them once the programs that use them have ended.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Some of the files that were in %1 could not be put back. They are kept in %2.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The previous installation could not be put back. It is kept in %1, the new one in %2.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 is a link to a folder that cannot be opened, or to one that holds more than the installation. Make the link lead to the installation&apos;s folder, or remove it, and try again.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>InstallingPage</name>
    <message>
        <source>Uninstalling...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Installing...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please wait while Setup configures SSD Quillstone.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>LanguageSelectionPage</name>
    <message>
        <source>I agree to %1EULA%2, %3Privacy Policy%4, and %5Terms of Service%6</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>MaintainPage</name>
    <message>
        <source>You already have SSD Quillstone installed:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select what you want to do:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Open SSD Quillstone</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Uninstall SSD Quillstone</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>Notification</name>
    <message>
        <source>Alert</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Warning</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Success</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Info</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>OptimizationInfo</name>
    <message>
        <source>Never run</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>OptimizeModel</name>
    <message>
        <source>Non-Support</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>OptimizePanel</name>
    <message>
        <source>TRIM</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>To avoid prematurely wearing out the SSD, only schedule additional TRIM if Windows TRIM is not enabled.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>TRIM is enabled by default in Windows 10 and later in most cases.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>OptimizeSchedule</name>
    <message>
        <source>Schedule TRIM</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Windows</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Schedule Windows TRIM&lt;br&gt;- Toggle &lt;span style=&apos;font-weight: 900;&apos;&gt;ON&lt;/span&gt; : Windows TRIM schedule is enabled&lt;br&gt;- Toggle &lt;span style=&apos;font-size:12px;&apos;&gt;&lt;b&gt;OFF&lt;/b&gt;&lt;/span&gt;: Windows TRIM schedule is disabled</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Enable TRIM</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Frequency: </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>SSD Quillstone</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Schedule SSD Quillstone TRIM. This is separate from Windows TIRM schedule&lt;br&gt;Set individual TRIM schedule with specific time.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Daily</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Every Monday</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Every Tuesday</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Every Wednesday</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Every Thursday</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Every Friday</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Every Saturday</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Every Sunday</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>at</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Status: </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>On</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Off</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Schedule</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>OptimizeScheduleTable</name>
    <message>
        <source>Schedule TRIM</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Drive</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Media Type</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Confirm</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>OptimizeTable</name>
    <message>
        <source>Initiate Manual TRIM now</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Drive</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Media Type</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Last Analyzed</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Current Status</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Running</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>OK</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source> (0 days from last retrim)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Start</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>PartitionDelegate</name>
    <message>
        <source>Unsupported format</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Healthy</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>PartitionInfo</name>
    <message>
        <source>BitLocker Encrypted</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>PartitionsModel</name>
    <message>
        <source>Partition %1</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>PdfGenerator</name>
    <message>
        <source>&lt;p align=&quot;center&quot;&gt;Please attach this form to your replacement request&lt;/p&gt;&lt;p align=&quot;left&quot;&gt;If you have not created a ticket, then please submit a request at &lt;a href=&quot;%1&quot;&gt;Submit a request – Velmora&lt;/a&gt; along with this document.&lt;/p&gt;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>/hc/en-us/requests/new</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&lt;table cellpadding=&quot;4&quot; style=&quot;margin-left:0px&quot;&gt;&lt;tr&gt;&lt;td width=&quot;200&quot;&gt;Part Number&lt;/td&gt;&lt;td width=&quot;250&quot;&gt;%1&lt;/td&gt;&lt;/tr&gt;&lt;tr&gt;&lt;td width=&quot;200&quot;&gt;Serial Number&lt;/td&gt;&lt;td width=&quot;250&quot;&gt;%2&lt;/td&gt;&lt;/tr&gt;&lt;tr&gt;&lt;td width=&quot;200&quot;&gt;Firmware Version&lt;/td&gt;&lt;td width=&quot;250&quot;&gt;%3&lt;/td&gt;&lt;/tr&gt;&lt;tr&gt;&lt;td width=&quot;200&quot;&gt;Transfer Mode&lt;/td&gt;&lt;td width=&quot;250&quot;&gt;%4&lt;/td&gt;&lt;/tr&gt;&lt;tr&gt;&lt;td width=&quot;200&quot;&gt;TBW&lt;/td&gt;&lt;td width=&quot;250&quot;&gt;%5 TB&lt;/td&gt;&lt;/tr&gt;&lt;/table&gt;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&lt;div align=&quot;left&quot; style=&quot;margin-top:12px&quot;&gt;S.M.A.R.T. Attribute&lt;/div&gt;&lt;br&gt;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&lt;tr bgcolor=&quot;#000000&quot; style=&quot;color:#FFFFFF&quot;&gt;&lt;th width=&quot;40&quot;&gt;ID&lt;/th&gt;&lt;th width=&quot;176&quot;&gt;Attribute&lt;/th&gt;&lt;th width=&quot;100&quot;&gt;Current Value&lt;/th&gt;&lt;th width=&quot;100&quot;&gt;Threshold&lt;/th&gt;&lt;th width=&quot;100&quot;&gt;Worst&lt;/th&gt;&lt;th width=&quot;100&quot;&gt;Raw Value&lt;/th&gt;&lt;/tr&gt;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&lt;div align=&quot;left&quot; style=&quot;margin-top:30px&quot;&gt;&lt;a href=&quot;%1&quot;&gt;Velmora Limited Warranty&lt;/a&gt;&lt;br&gt;&lt;a href=&quot;%2&quot;&gt;What are the endurance ratings for Velmora SSD?&lt;/a&gt;&lt;br&gt;&lt;a href=&quot;%3&quot;&gt;How do I get a replacement for a defective product?&lt;/a&gt;&lt;/div&gt;</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Report_SSD_</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Save PDF</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>file PDF (*.pdf)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The PDF report could not be saved.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>PopupContentNotification</name>
    <message>
        <source>You have &lt;b&gt;%1 new&lt;/b&gt; notifications</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Delete all</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>PrivacyPage</name>
    <message>
        <source>Before we start</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select what you want to do:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Share with VELMORA your usage to enable a customized experience and help VELMORA improve SSD Quillstone. Read the VELMORA SSD Quillstone %1Privacy Policy Statement%2.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>By enabling data usage, VELMORA may collect and process device information for the purpose of analytics, to improve our products and services, for support purposes, and as otherwise set forth in our Privacy Policy.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>I will decide later to opt-in using SSD Quillstone software settings.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ProgressManegementDelegate</name>
    <message>
        <source>ELAPSED TIME</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>ETC</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Minute(s)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Start</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please select destination disk</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Stop</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Screen is locked while Disk Clone process is running</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ProgressModel</name>
    <message>
        <source>Process</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 successfully completed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 was canceled.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 failed: access denied.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 was interrupted by the system.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 failed. %2</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ProgressMonitoring</name>
    <message>
        <source>Preparing environment...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cloning...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Finishing...</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>%1 | %2 | %3 | %4 | %5 | %6
</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>QuillstoneController</name>
    <message>
        <source>REFRESH was successful.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please stop the process on all disks before you want to refresh the application.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>S.M.A.R.T. status has been refreshed</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The Disk %1 is running another task</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please select destination drive!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please select partition source!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Quillstone cannot read the information of partition C, source disk or destination disk. Please check them and try again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The currently active OS partition has less than 20 GB free space. Please free up space before cloning the drive.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The clone request could not be saved. Please check that Quillstone can write to its folder and try again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The TRIM schedule could not be saved. The schedule shown is the one Windows keeps.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>RestoreBCDDelegate</name>
    <message>
        <source>Incorrect Source Boot Data Information</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>SSD Quillstone detected that Windows Boot Manager is not present on disk %1 - %2. Do you want to restore to a previous version of the Windows Boot Manager?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Restore</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Keep Current Boot Record</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ScanningPopupDelegate</name>
    <message>
        <source>Scanning for drive information</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please wait while we scan for drives, this may take a few seconds.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SecureErasePanel</name>
    <message>
        <source>Secure Erase</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Open Microsoft Disk Management</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Warning:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The data on your drive cannot be recovered after running a Secure Erase. </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Make sure that you are certain about permanently deleting the data on your drive before continuing.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>
Frequent usage of Secure Erase will impact drive life span.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Secure Erase will be delete all data on the selected disk.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&lt;br&gt;&lt;br&gt;Once the process has been started, data cannot be recovered.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>&lt;br&gt;&lt;br&gt;Do you want to start  Secure Erase process?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Secure Erase process will be cancelled.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>

Data may have been deleted already.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>

Please reformat drive.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>

Do you want to stop the Secure Erase process?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Disk: %1</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SecureEraseProgress</name>
    <message>
        <source>Secure erase on Disk %1</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SecureEraseView</name>
    <message>
        <source>This function is not available for M.2 drives connected via USB. Please connect directly to an M.2 or PCIe-mode connection to enable this function.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Notice: Function only available for supported Velmora Drives (excluded Velmora old models).</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Notice: Function not available for system device.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Secure Erase</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SelectingTargetDirPage</name>
    <message>
        <source>We are ready to install the essential components to start your journey with SSD Quillstone</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Browse…</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Create Desktop Shortcut</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Create Shortcut in Start Menu</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Next</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SelfTestModel</name>
    <message>
        <source>Short Test</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Long Test</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Abort</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Test completed successfully</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Self-test completed and indicates possible SSD defect</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Test could not be completed and we have no result</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Success</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Aborted by Host</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Interrupted by Reset</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Fatal Error - Unknown</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unknown Failure Type</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Electrical Failure</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Servo/Seek Failure</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Read Failure</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Handling Damage</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>In Progress</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Aborted by Command</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Unknown with code</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>RAM Check</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>SMART Check</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Volatile Memory backup</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Metadata validation</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>NVM integrity</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Data Integrity</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Media Check</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SelfTestProgress</name>
    <message>
        <source>Self-test on Disk %1</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SelfTestView</name>
    <message>
        <source>This function is not available for M.2 drives connected via USB. Please connect directly to an M.2 or PCIe-mode connection to enable this function.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Notice: Function do not support for this device model.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Notice: Function only available for supported Velmora Drives (excluded Velmora old models).</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Drive Self-Test</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The Short Test provides a quick assessment of your drive&apos;s health in less than 2 minutes.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SettingsView</name>
    <message>
        <source>Settings</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Basic setting information for the app</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>General</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Languages</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Load on Windows Startup</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Software Updates</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Current Version</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Update Version</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Last Checked</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Latest Version</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Check for Update</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Threshold</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Reset threshold to default</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Used Space</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Drive used space threshold to indicate alert (red color).</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Drive Health</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Drive health threshold to indicate warning (red color).</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Temperature</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Drive temperature threshold to indicate warning (red color).</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Apply</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Privacy</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Privacy Policy</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>View Policy</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Terms of Service</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>View Terms</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>EULA</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>View EULA</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Use data to improve Velmora SSD QuillStone</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Improve Velmora SSD QuillStone and provide a better experience for you by sharing usage data</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Check failed</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Never</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SmartInfo</name>
    <message>
        <source>OK</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Fail</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SmartStatusView</name>
    <message>
        <source>S.M.A.R.T. Status</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Export drive status to PDF file</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Get latest S.M.A.R.T. status</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Attribute:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Passed</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>For information only</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This drive reports no S.M.A.R.T. attributes.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SmartTable</name>
    <message>
        <source>ID</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Attribute</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Current Value</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Threshold</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Worst</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Raw Value</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>StartConfirmationDelegate</name>
    <message>
        <source>Warning</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Confirm</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SwController</name>
    <message>
        <source>Update available: %1 Software.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The new version %1 is available for download.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The downloaded installer could not be verified and was not started.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SwUpdateDelegate</name>
    <message>
        <source>A software update is available. Download?</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Download</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>A network error has occurred.

Please check your connection and try again.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Software Update</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Install</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Download completed.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The software is up to date</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Downloading</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Current version</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Available version</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>OK</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Checking for a software update...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The check for a software update failed. Please try again later.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Not known</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>TemperatureModel</name>
    <message>
        <source>Temperature</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>TitleBar</name>
    <message>
        <source>No new notification(s)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1 new notification(s)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Notification</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Help</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Re-scan disk</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>ToolListModel</name>
    <message>
        <source>DRIVE MANAGEMENT</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Drive Information</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>S.M.A.R.T. Status</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Drive Self-Test</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>DATA MANAGEMENT</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Disk Clone</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Secure Erase</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>TRIM</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Settings</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>UninstallPage</name>
    <message>
        <source>You are about to uninstall SSD Quillstone software</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Select if you want to:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Delete Settings for All Users</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Uninstall</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>VolumePanel</name>
    <message>
        <source>Used of</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>WaitingContent</name>
    <message>
        <source>We are getting ready, this could take several minutes.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>main</name>
    <message>
        <source>Exit</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Waiting for set up</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>

<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="xx_XX">
<context>
    <name>SettingsView</name>
    <message>
        <source>Settings</source>
        <translation>[xx] Settings</translation>
    </message>
    <message>
        <source>General</source>
        <translation>[xx] General</translation>
    </message>
    <message>
        <source>Apply</source>
        <translation>[xx] Apply</translation>
    </message>
</context>
</TS>

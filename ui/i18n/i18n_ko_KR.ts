<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ko_KR">
<context>
    <name>AppSettings</name>
    <message>
        <source>No data source available</source>
        <translation>사용 가능한 데이터 원본이 없습니다</translation>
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
</TS>
